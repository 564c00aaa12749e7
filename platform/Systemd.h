// The service manager, systemd: the unit file of a service, its state, the
// readiness reports (sd_notify) and SIGTERM, its stop request.
//
// Unit files live in /etc/systemd/system, or in $ZORV_UNIT_DIR when that is
// set (tests point it at a temporary directory). systemctl is run only when
// systemd runs (/run/systemd/system exists) and the unit directory is the
// real one; otherwise no unit is ever seen running. Failures give false (with
// a sentence for the operator where an `error` is taken) and leave nothing
// half done. Thread-safe.
#pragma once

#include <memory>
#include <string>

namespace platform {

struct ServiceUnit {
  std::string name;          // the service name: letters, digits and ":_.@-"
  std::wstring description;  // one line
  std::string program;       // native path; the program's directory is the working directory
  bool automaticStart;       // enabled for multi-user.target
};

// Writes "<name>.service" (Type=notify, started after the network is online,
// restarted after a crash, exit status 1 counted as success) and, for an
// automatic start, its multi-user.target.wants link; then reloads systemd.
// An existing unit file is never replaced.
bool InstallServiceUnit(const ServiceUnit& unit, std::string* error);

// True when the unit file of the service exists.
bool ServiceUnitExists(const std::string& name, std::string* error);

enum class UnitState { kStopped, kStarting, kRunning, kStopping };
UnitState QueryServiceUnit(const std::string& name);

// Asks systemd to stop the unit, without waiting; false when it was not
// running or the request failed.
bool StopServiceUnit(const std::string& name);

// Deletes the unit file and its link, then reloads systemd.
bool DeleteServiceUnit(const std::string& name, std::string* error);

// True when systemd started this process as a notify service (NOTIFY_SOCKET).
bool StartedByServiceManager();

// Sends one notify message ("READY=1\nSTATUS=..."); false when it could not
// be sent.
bool NotifyServiceManager(const std::string& message);

// SIGTERM, blocked in the thread that makes this object (and in the threads
// that it starts afterwards) and waited for there. Make it before other
// threads start. The destructor discards a SIGTERM that came meanwhile (the
// stop it asked for has happened) and restores the signal mask.
class TerminationSignal {
 public:
  TerminationSignal();
  ~TerminationSignal();
  TerminationSignal(const TerminationSignal&) = delete;
  TerminationSignal& operator=(const TerminationSignal&) = delete;

  // False when the descriptors could not be made.
  bool valid() const;
  // Blocks until SIGTERM came (true) or Wake was called (false); false at
  // once when not valid.
  bool Wait();
  // Ends a Wait; from any thread.
  void Wake();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace platform
