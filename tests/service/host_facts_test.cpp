// The machine's facts from the platform's readings, with their fallbacks, as the start-up and
// doctor both take them.
#include <gtest/gtest.h>

#include "fakes/fake_host_info.hpp"
#include "fakes/process_trace.hpp"
#include "fakes/fake_system_info.hpp"
#include "fakes/temp_dir.hpp"
#include "records/json/writer.hpp"
#include "service/host_facts.hpp"
#include "service/startup_services.hpp"

namespace quil::testing {
namespace {

// Feeds detect_hardware with a made-up machine of fake readings and a cpuinfo file in a temporary
// folder, so that each derived fact has a known answer. A test changes single readings and then
// calls detect, which reads them afresh each time. The last two tests use the real machine instead
// and therefore check only bounds, lengths and trace lines.
struct Machine {
    FakeHostInfo host;
    FakeSystemInfo system;
    platform::PowerSource power;
    TempDir dir;
    Machine() {
        // One entry for each logical processor, so four cores. The first has stray blanks and a
        // tab, which must be gone from the reported model.
        host.cpus = {"  AMD EPYC 7B13 \t", "AMD EPYC 7B13", "AMD EPYC 7B13", "AMD EPYC 7B13"};
        system.memory_figures.total = (16ull << 30) + 12345;
        // Half a mebibyte above 5 GiB: the figure is cut down to 5120 and not rounded up to 5121.
        // The odd bytes in the total and in the free space check the same.
        system.memory_figures.available = (5ull << 30) + (1 << 19);
        system.version = "12";
        host.free_bytes = (200ull << 20) + 7;
        // Physical cores are the distinct pairs of physical id and core id. Four processors share
        // the pairs 0/0 and 0/1, which gives 2.
        write_file(dir / "cpuinfo",
                   "processor\t: 0\nphysical id\t: 0\ncore id\t: 0\n\n"
                   "processor\t: 1\nphysical id\t: 0\ncore id\t: 0\n\n"
                   "processor\t: 2\nphysical id\t: 0\ncore id\t: 1\n\n"
                   "processor\t: 3\nphysical id\t: 0\ncore id\t: 1\n");
    }
    HostFacts detect() const {
        return detect_hardware(dir / "models", host, system, dir / "cpuinfo", power);
    }
};

TEST(HostFacts, FromTheReadings) {
    Machine m;
    m.host.displays = {{"virtio display device 0x1050", "virtio"}};
    const HostFacts f = m.detect();
    EXPECT_EQ(f.os, "macos");
    EXPECT_EQ(f.os_version, "Linux 12");
    EXPECT_EQ(f.cpu_model, "AMD EPYC 7B13");
    EXPECT_EQ(f.cpu_cores, 4u);
    EXPECT_EQ(f.physical_cores, 2u);
    EXPECT_EQ(f.total_memory_mb, 16384u);
    EXPECT_EQ(f.available_memory_mb, 5120u);
    EXPECT_EQ(f.free_storage_mb, 200u);
    EXPECT_EQ(f.device_type, "desktop");
    EXPECT_EQ(f.hostname_hash, "ae9f89a5516b");  // SHA-256 of "node-test"
    EXPECT_EQ(json::to_text(host_facts_json(f), json::Layout::Compact),
              "{\"os\":\"macos\",\"os_version\":\"Linux 12\",\"arch\":\"" + f.arch +
                  "\",\"cpu_model\":\"AMD EPYC 7B13\",\"cpu_cores\":4,\"physical_cores\":2,"
                  "\"total_memory_mb\":16384,\"available_memory_mb\":5120,"
                  "\"free_storage_mb\":200,\"gpus\":[{\"name\":\"virtio display device "
                  "0x1050\",\"vendor\":\"virtio\"}],\"device_type\":\"desktop\","
                  "\"hostname_hash\":\"ae9f89a5516b\"}");
}

TEST(HostFacts, Fallbacks) {
    Machine m;
    m.host.cpus.clear();
    m.host.free_bytes.reset();
    m.host.hostname.reset();
    m.power = {0.8, true, true};
    // With no type from the host, the power reading set above decides, and here it gives "laptop".
    m.host.type = "";
    m.system.version.reset();
    write_file(m.dir / "cpuinfo", "processor\t: 0\n");
    const HostFacts f = m.detect();
    EXPECT_EQ(f.cpu_model, "");
    EXPECT_EQ(f.cpu_cores, 0u);
    EXPECT_EQ(f.physical_cores, 0u);
    // An unknown free space stays apart from a full disk: it has no value here and is written as
    // null, not 0, in the JSON below.
    EXPECT_EQ(f.free_storage_mb, std::nullopt);
    EXPECT_EQ(f.device_type, "laptop");
    EXPECT_EQ(f.os_version, "6.1.0-test") << "the kernel release without a product version";
    EXPECT_EQ(f.hostname_hash, "e3b0c44298fc");  // SHA-256 of nothing
    EXPECT_NE(json::to_text(host_facts_json(f), json::Layout::Compact)
                  .find("\"free_storage_mb\":null,\"gpus\":[]"),
              std::string::npos);

    // No core ids: the physical cores are the logical ones.
    m.host.cpus = {"x", "x", "x"};
    // The cpuinfo file still lists a single processor, so the 3 can only come from the host's
    // list.
    EXPECT_EQ(m.detect().physical_cores, 3u);
}

// The start-up's step takes the same facts, the models folder's free space among them, and lists
// the GPUs as a timed step of its own.
TEST(HostFacts, TheStartUpDetectsWhatDoctorShows) {
    TempDir dir;
    // The trace may already hold such lines from earlier in this process, so the test counts them
    // first and looks only at what is added.
    const std::size_t before = trace_lines_with("hardware: list the GPUs (/sys/class/drm): ").size();
    const HostFacts f = this_build_services().detect_hardware(dir / "models");
    EXPECT_TRUE(f.free_storage_mb) << "the volume of the models folder, made or not";
    EXPECT_GT(f.cpu_cores, 0u);
    EXPECT_EQ(f.hostname_hash.size(), 12u);
    const auto lines = trace_lines_with("hardware: list the GPUs (/sys/class/drm): ");
    // One line for the start and one for the end. This must stop the test on a mismatch, because
    // both new lines are read by index next.
    ASSERT_EQ(lines.size(), before + 2);
    EXPECT_NE(lines[before].find("hardware: list the GPUs (/sys/class/drm): start"),
              std::string::npos);
    EXPECT_NE(lines[before + 1].find("hardware: list the GPUs (/sys/class/drm): done in "),
              std::string::npos);
}

TEST(HostFacts, ThisMachine) {
    // The models folder and its parent need not exist; the other facts must come out all the same.
    const HostFacts f = detect_hardware("/nonexistent-models-folder/models");
    EXPECT_GT(f.cpu_cores, 0u);
    EXPECT_GT(f.physical_cores, 0u);
    // Several logical processors can share one physical core, so the two counts may differ, but
    // only in this direction.
    EXPECT_LE(f.physical_cores, f.cpu_cores);
    EXPECT_GT(f.total_memory_mb, 0u);
    EXPECT_EQ(f.hostname_hash.size(), 12u);
    EXPECT_TRUE(f.os_version.starts_with("Linux ")) << f.os_version;
}

}  // namespace
}  // namespace quil::testing
