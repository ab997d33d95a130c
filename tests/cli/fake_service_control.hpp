// A service-control stand-in as a script, for restart tests: it keeps the service's state in a
// file beside itself (stopped, starting, running), logs every call, and answers `status` as
// service-control does. A file "fail-start" beside it makes `start` of the service's unit fail.
#pragma once

#include <sys/stat.h>

#include <string>

#include "fakes/temp_dir.hpp"

namespace quil::testing {

class FakeServiceControl {
  public:
    explicit FakeServiceControl(const TempDir& dir) : m_dir(dir / "service-control-fake") {
        ::mkdir(m_dir.c_str(), 0755);
        write_file(m_dir + "/state", "running\n");
        write_file(path(), R"(#!/bin/sh
here=$(dirname "$0")
echo "$*" >> "$here/calls"
state=$(cat "$here/state")
case "$1" in
  status)
    echo "$2"
    echo "	state = $state"
    if [ "$state" = running ]; then echo "	pid = 4242"; fi
    [ "$state" = stopped ] && exit 3 ;;
  kill) [ "$state" = running ] && echo starting > "$here/state" ;;
  stop) echo stopped > "$here/state" ;;
  start)
    case "$2" in *watchdog*) exit 0 ;; esac
    if [ -e "$here/fail-start" ]; then echo "systemctl start $2 failed: Job for $2 failed." >&2; exit 1; fi
    echo running > "$here/state" ;;
  restart) echo running > "$here/state" ;;
esac
exit 0
)");
        ::chmod(path().c_str(), 0755);
    }
    [[nodiscard]] std::string path() const { return m_dir + "/service-control"; }
    [[nodiscard]] std::string calls() const { return read_file(m_dir + "/calls"); }
    [[nodiscard]] std::string state() const { return read_file(m_dir + "/state"); }
    void fail_start() const { write_file(m_dir + "/fail-start", ""); }

  private:
    std::string m_dir;
};

}  // namespace quil::testing
