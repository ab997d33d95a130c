/*
 * Checks the rules that decide what happens to a device's identity: how times are written and
 * read, when a conflict reset may be made again, whether a loaded key replaces the recorded one,
 * how ids come from a public key, and when the machine counts as changed. The current time is
 * passed in and the platform's uuid comes from a fake, so the outcomes depend on neither the clock
 * nor the computer.
 */
#include "sealing/identity_rules.hpp"

#include <gtest/gtest.h>

#include "fakes/fake_platform_uuid.hpp"
#include "sealing/device_key.hpp"
#include "sealing/rfc3339.hpp"

namespace quil::sealing {
namespace {

using namespace std::chrono_literals;
using Time = Clock::SystemTime;

// The text must be a valid time: the result is used without a check.
Time at(std::string_view text) {
    return *parse_rfc3339(text);
}

TEST(Rfc3339, WrittenWithTheFewestFractionDigits) {
    const Time base = at("2024-02-29T23:59:58Z");
    // The fraction has 0, 3, 6 or 9 digits, the fewest that lose nothing, so 120 ms is written
    // .120 and not .12. The 2 s case carries from second 58 over midnight and from leap day into
    // March.
    const std::pair<Clock::SystemTime::duration, const char*> cases[] = {
        {0ns, "2024-02-29T23:59:58+00:00"},
        {120ms, "2024-02-29T23:59:58.120+00:00"},
        {123456us, "2024-02-29T23:59:58.123456+00:00"},
        {123456789ns, "2024-02-29T23:59:58.123456789+00:00"},
        {2s, "2024-03-01T00:00:00+00:00"},
    };
    for (const auto& [offset, text] : cases) {
        EXPECT_EQ(rfc3339_text(base + std::chrono::duration_cast<Time::duration>(offset)), text);
        EXPECT_EQ(parse_rfc3339(text), base + offset) << text;
    }
    EXPECT_EQ(rfc3339_text(Time{}), "1970-01-01T00:00:00+00:00");
}

TEST(Rfc3339, ParsesOffsetsAndRefusesWhatIsNotATime) {
    const Time t = at("2024-05-06T07:08:09Z");
    // All of these name one instant. The offset is taken away to get UTC: 09:38:09 at +02:30 and
    // 06:08:09 at -01:00 are both 07:08:09. A small t or z, or a space in place of the T, is
    // accepted.
    for (const char* same :
         {"2024-05-06T07:08:09+00:00", "2024-05-06t07:08:09z", "2024-05-06 07:08:09Z",
          "2024-05-06T09:38:09+02:30", "2024-05-06T06:08:09-01:00", "2024-05-06T07:08:09.000Z"}) {
        EXPECT_EQ(parse_rfc3339(same), t) << same;
    }
    // The refusals cover a missing zone, days and hours that do not exist (2023 is no leap year),
    // a point with no digits after it, an offset without its colon, and a trailing space.
    for (const char* bad :
         {"", "2024-05-06", "2024-05-06T07:08:09", "2024-02-30T00:00:00Z", "2023-02-29T00:00:00Z",
          "2024-13-01T00:00:00Z", "2024-05-06T24:00:00Z", "2024-05-06T07:08:09.Z",
          "2024-05-06T07:08:09+0200", "2024-05-06T07:08:09Z ", "yesterday"}) {
        EXPECT_FALSE(parse_rfc3339(bad)) << bad;
    }
}

TEST(ConflictReset, AllowedOnlyAnHourAwayEitherWay) {
    const Time now = at("2024-05-06T12:00:00Z");
    // With no earlier reset on record, or one that cannot be read, nothing stands in the way.
    // Otherwise the distance counts in both directions, so a recorded time 20 minutes ahead blocks
    // like one 30 minutes back.
    const std::pair<std::optional<std::string>, bool> cases[] = {
        {std::nullopt, true},
        {"not a time", true},
        {"2024-05-06T11:30:00+00:00", false},    // 30 minutes ago
        {"2024-05-06T11:00:00.5+00:00", false},  // 3599.5 s ago counts as 3599
        {"2024-05-06T11:00:00+00:00", true},     // exactly an hour ago
        {"2024-05-06T09:00:00+00:00", true},     // three hours ago
        {"2024-05-06T12:20:00+00:00", false},    // 20 minutes in the future
        {"2024-05-06T13:00:00+00:00", true},     // an hour in the future
        // Valid times far beyond what a nanosecond count holds: ages away, never "within the
        // hour" (2^64 ns after now would otherwise wrap round to now itself).
        {"2608-11-25T11:34:33.709551616+00:00", true},
        {"9999-12-31T23:59:59+00:00", true},
        {"0001-01-01T00:00:00+00:00", true},
        {"1700-01-01T00:00:00+00:00", true},
    };
    for (const auto& [recorded, allowed] : cases) {
        IdentityFile id;
        id.conflict_reset_at = recorded;
        EXPECT_EQ(conflict_reset_allowed(id, now), allowed) << recorded.value_or("<absent>");
    }
}

TEST(KeyRecord, StoresAreRanked) {
    struct Case {
        std::optional<std::string> key_id, storage;
        const char* loaded_storage;
        const char* loaded_id;
        KeyRecordAction action;
    };
    using A = KeyRecordAction;
    // The stores rank file, then os_keystore, then tpm. A loaded key from a lower store never
    // replaces the record, and one from a higher store does. At equal rank it is recorded only if
    // its id differs, and a record without a key id or a storage is filled in.
    const Case cases[] = {
        {std::nullopt, std::nullopt, "file", "k1", A::Record},
        {"k1", std::nullopt, "file", "k1", A::Record},
        {std::nullopt, "file", "file", "k1", A::Record},
        {"k1", "file", "file", "k1", A::Keep},
        {"k1", "file", "file", "k2", A::Record},         // new key, same store
        {"k1", "file", "os_keystore", "k2", A::Record},  // keychain replaces a file key
        {"k1", "os_keystore", "file", "k2", A::Keep},    // a file key never replaces it
        {"k1", "os_keystore", "file", "k1", A::Keep},
        {"k1", "tpm", "os_keystore", "k2", A::Keep},
        {"k1", "something", "file", "k2", A::Record},  // unknown ranks with file
        {"k1", "os_keystore", "os_keystore", "k2", A::Record},
    };
    for (const auto& c : cases) {
        IdentityFile id;
        id.key_id = c.key_id;
        id.key_storage = c.storage;
        EXPECT_EQ(key_record_action(id, c.loaded_storage, c.loaded_id), c.action)
            << c.storage.value_or("-") << " -> " << c.loaded_storage;
    }
}

TEST(DeviceIds, DerivedFromThePublicKey) {
    // A fixed input in the shape of an uncompressed point: 4, then the bytes 0 to 63. It need not
    // lie on the curve, as the ids are computed from the bytes alone.
    std::vector<unsigned char> pk(65);
    pk[0] = 4;
    for (int i = 0; i < 64; ++i)
        pk[static_cast<std::size_t>(i) + 1] = static_cast<unsigned char>(i);
    // Both ids show the same 16 bytes. They differ in one digit, the first of the third group: the
    // device id has the UUID version 5 where the key id has 9. The variant digit already fits, so
    // it is the same in both.
    EXPECT_EQ(device_id_from_public_key(pk), "6bcda99d-58e5-562b-91d7-0f9c5d248e07");
    EXPECT_EQ(key_id_of(pk), "6bcda99d58e5962b91d70f9c5d248e07");

    for (int i = 0; i < 20; ++i) {
        const auto key = *DeviceKey::generate();
        const std::string id = device_id_from_public_key(key->public_key());
        ASSERT_EQ(id.size(), 36u);
        // Position 14 is the first digit of the third group, the version; position 19 opens the
        // fourth and holds the variant, which can only be 8, 9, a or b.
        EXPECT_EQ(id[14], '5');
        EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
        EXPECT_EQ(id, device_id_from_public_key(key->public_key()));
    }
}

TEST(Machine, FingerprintAndChange) {
    EXPECT_EQ(fingerprint_of_uuid(""), "aa88b0bdce57897b7346e4fdd92615f3");
    testing::FakePlatformUuid uuid;
    const auto here = machine_fingerprint(uuid);
    EXPECT_TRUE(here.known);
    EXPECT_EQ(here.text, "20a0b7debba644bdc0fb6480c8904dd9");

    // Makes the fake report no uuid. The fingerprint still has a text then, so callers have to
    // look at known before they trust a difference.
    uuid.value.reset();
    const auto unknown = machine_fingerprint(uuid);
    EXPECT_FALSE(unknown.known);
    EXPECT_EQ(unknown.text, fingerprint_of_uuid(""));

    IdentityFile minted_here;
    minted_here.machine = here.text;
    IdentityFile minted_elsewhere;
    minted_elsewhere.machine = fingerprint_of_uuid("another");
    IdentityFile minted_unknown;
    minted_unknown.machine = fingerprint_of_uuid("");
    // A change is reported only when both fingerprints stand for a uuid that was read and they
    // differ. If the uuid was unknown now or when the identity was made, the answer is no.
    EXPECT_FALSE(machine_changed(minted_here, here));
    EXPECT_TRUE(machine_changed(minted_elsewhere, here));
    EXPECT_FALSE(machine_changed(minted_here, unknown)) << "a failed read is not a new machine";
    EXPECT_FALSE(machine_changed(minted_elsewhere, unknown));
    EXPECT_FALSE(machine_changed(minted_unknown, here));
}

// The reference is a UUID without dashes, so the version digit is at position 12 and not at 14.
TEST(KeyRef, RandomVersion4Hex) {
    const auto a = new_key_ref();
    const auto b = new_key_ref();
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b);
    ASSERT_EQ(a->size(), 32u);
    EXPECT_EQ((*a)[12], '4');
    EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
}

// An empty key_ref counts as absent, so the account name falls back to the device id in both
// cases.
TEST(KeyAccount, KeyRefElseDeviceId) {
    IdentityFile id;
    id.device_id = "dev";
    EXPECT_EQ(key_account(id), "dev");
    id.key_ref = "";
    EXPECT_EQ(key_account(id), "dev");
    id.key_ref = "ref";
    EXPECT_EQ(key_account(id), "ref");
}

}  // namespace
}  // namespace quil::sealing
