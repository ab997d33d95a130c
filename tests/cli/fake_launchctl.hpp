// A launchctl-shaped tool as a script, for restart tests: it keeps the service's state in a file
// beside itself (not_loaded, loaded, running), logs every call, and answers `print` as launchctl
// does. A file "fail-bootstrap" beside it makes `bootstrap` of the service's job fail.
#pragma once

#include <sys/stat.h>

#include <string>

#include "fakes/temp_dir.hpp"

namespace quil::testing {

class FakeLaunchctl {
  public:
    explicit FakeLaunchctl(const TempDir& dir) : m_dir(dir / "launchctl-fake") {
        ::mkdir(m_dir.c_str(), 0755);
        write_file(m_dir + "/state", "running\n");
        write_file(path(), R"(#!/bin/sh
here=$(dirname "$0")
echo "$*" >> "$here/calls"
state=$(cat "$here/state")
case "$1" in
  print)
    if [ "$state" = not_loaded ]; then echo "Could not find service" >&2; exit 113; fi
    echo "$2 = {"
    if [ "$state" = running ]; then echo "	state = running"; echo "	pid = 4242"; else echo "	state = not running"; fi
    echo "}" ;;
  kill) [ "$state" = running ] && echo loaded > "$here/state" ;;
  bootout) echo not_loaded > "$here/state" ;;
  bootstrap)
    case "$3" in *watchdog*) exit 0 ;; esac
    if [ -e "$here/fail-bootstrap" ]; then echo "Bootstrap failed: 5: Input/output error" >&2; exit 5; fi
    echo running > "$here/state" ;;
esac
exit 0
)");
        ::chmod(path().c_str(), 0755);
    }
    [[nodiscard]] std::string path() const { return m_dir + "/launchctl"; }
    [[nodiscard]] std::string calls() const { return read_file(m_dir + "/calls"); }
    [[nodiscard]] std::string state() const { return read_file(m_dir + "/state"); }
    void fail_bootstrap() const { write_file(m_dir + "/fail-bootstrap", ""); }

  private:
    std::string m_dir;
};

}  // namespace quil::testing
