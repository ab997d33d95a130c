// One start's identity step, as a process of its own, so that a test can kill it at any system
// call: `identity_start_helper DATA file|keychain` loads or makes the identity of DATA/state with
// the keys in DATA/secrets (the file store as the service account would use it, or the keychain
// stand-in as root) and prints "DEVICE_ID KEY_ID" with "matches" or "differs" (whether the
// device id derives from the key).
#include <cstdio>
#include <string>

#include "fakes/fake_accounts.hpp"
#include "fakes/fake_platform_uuid.hpp"
#include "sealing/identity.hpp"

int main(int argc, char** argv) {
    using namespace quil;
    if (argc != 3) return 2;
    const std::string data = argv[1];
    const std::string store = argv[2];
    testing::FakeAccounts accounts;
    accounts.euid = store == "keychain" ? 0 : 1000;
    testing::FakePlatformUuid uuid;
    Paths paths;
    paths.state_dir = data + "/state";
    paths.secrets_dir = data + "/secrets";
    const auto keychain =
        platform::file_keychain(sealing::keychain_folder(paths.secrets_dir), accounts);
    auto identity = sealing::load_or_create_identity(
        paths, sealing::Starter::ServiceManager,
        {.uuid = uuid, .keychain = *keychain, .accounts = accounts});
    if (!identity) {
        std::printf("error %s\n", identity.error().error.chain_text().c_str());
        return 1;
    }
    const bool matches =
        sealing::device_id_from_public_key(identity->key.key->public_key()) == identity->device_id;
    std::printf("%s %s %s\n", identity->device_id.c_str(), identity->key.key_id.c_str(),
                matches ? "matches" : "differs");
    return 0;
}
