#include "records/device_event.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/random.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <deque>

#include "base/text.hpp"
#include "base/unique_fd.hpp"
#include "config/work_folders.hpp"

namespace quil::records {

using json::field;

const json::Record<DeviceEvent>& json_record(json::Tag<DeviceEvent>) {
    using E = DeviceEvent;
    static const json::Record<DeviceEvent> record("DeviceEvent",
                                                  {
                                                      field<&E::event_id>("eventId"),
                                                      field<&E::type>("type"),
                                                      field<&E::ts>("ts"),
                                                      field<&E::seq>("seq"),
                                                      field<&E::severity>("severity"),
                                                      field<&E::code>("code"),
                                                      field<&E::message>("message"),
                                                      field<&E::model_id>("modelId"),
                                                      field<&E::model_version>("modelVersion"),
                                                      field<&E::task_type>("taskType"),
                                                      field<&E::duration_ms>("durationMs"),
                                                      field<&E::bytes>("bytes"),
                                                      field<&E::data>("data"),
                                                  });
    return record;
}

Result<std::vector<DeviceEvent>> read_event_buffer(std::string_view text, std::size_t keep) {
    // Only the last `keep` events are held while the rest of the array is still checked, so a
    // huge buffer costs no more memory than its text.
    json::Reader r(text);
    std::deque<DeviceEvent> kept;
    if (!r.begin_array()) return fail(r.take_error());
    for (;;) {
        bool has = false;
        DeviceEvent event;
        if (!json::next_element_as(r, event, has)) {
            r.abandon(json::Form::Array);
            return fail(r.take_error());
        }
        if (!has) break;
        if (keep == 0) continue;
        if (kept.size() == keep) kept.pop_front();
        kept.push_back(std::move(event));
    }
    if (!r.end_array() || !r.finish()) return fail(r.take_error());
    return std::vector<DeviceEvent>(std::make_move_iterator(kept.begin()),
                                    std::make_move_iterator(kept.end()));
}

Result<std::string> new_session_id() {
    std::array<unsigned char, 16> b{};
    std::size_t got = 0;
    while (got < b.size()) {
        const ssize_t n = ::getrandom(b.data() + got, b.size() - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            return fail(error_with_cause(
                Error::from_errno(), [] { return "could not retrieve random bytes for uuid"; }));
        }
        got += static_cast<std::size_t>(n);
    }
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    static constexpr char k_hex[] = "0123456789abcdef";
    std::string id;
    id.reserve(36);
    for (std::size_t i = 0; i < b.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) id += '-';
        id += k_hex[b[i] >> 4];
        id += k_hex[b[i] & 0x0F];
    }
    return id;
}

namespace {

// The whole text of the buffer when it is a plain file; a link is not followed, and a pipe or
// device in its place is not opened in a way that could block the start.
std::optional<std::string> read_buffer_text(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.ok()) return std::nullopt;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    std::string text;
    text.reserve(static_cast<std::size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) return text;
        text.append(buf, static_cast<std::size_t>(n));
    }
}

// The buffer's events, or none when the file cannot be read or does not read as a buffer; in
// that case the file stays as it is. After a successful read it holds "[]".
std::vector<DeviceEvent> take_buffered_events(const std::string& path) {
    auto text = read_buffer_text(path);
    if (!text || !is_valid_utf8(*text)) return {};
    auto events = read_event_buffer(*text);
    if (!events) return {};
    // Replaced whole, never truncated in place: a crash between truncating and writing would
    // leave a buffer that no longer reads.
    (void)write_file_atomically(path, "[]", FileAccess::Service);
    return std::move(*events);
}

}  // namespace

Result<TelemetryStart> new_telemetry(const std::string& buffer_path, std::string_view registry_base,
                                     platform::LockedBuffer operator_key, std::string device_id) {
    TelemetryStart start;
    // The id first: a start that cannot make one ends before it has emptied the buffer.
    QUIL_TRY(start.session_id, new_session_id());
    start.pending = take_buffered_events(buffer_path);
    start.buffer_path = buffer_path;
    start.events_url = std::string(registry_base) + "/events";
    start.operator_key = std::move(operator_key);
    start.device_id = std::move(device_id);
    return start;
}

}  // namespace quil::records
