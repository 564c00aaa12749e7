// The service control manager, over systemd.
//
// A service is a unit "<service name>.service" (Type=notify) in the unit
// directory: /etc/systemd/system, or $ZORV_UNIT_DIR when that variable is set
// (tests point it at a temporary directory). CreateServiceW writes the unit
// with the display name as its Description and the program path, in native
// form, as ExecStart, and exit status 1 counted as success (the service
// programs end with 1 after their dispatcher ran); SERVICE_AUTO_START enables
// it (the multi-user.target wants link that "systemctl enable" makes), any
// other start type does not.
// ChangeServiceConfig2W replaces the Description. DeleteService removes the
// unit and its link. Only when systemd runs (/run/systemd/system exists) and
// the unit directory is the real one are systemctl called: daemon-reload
// after every change, and "stop --no-block" and the unit's ActiveState for
// ControlService and QueryServiceStatus; otherwise no service is ever seen
// running (ControlService fails with ERROR_SERVICE_NOT_ACTIVE).
//
// The dispatcher runs only in a process started by systemd (NOTIFY_SOCKET
// set) and fails otherwise with ERROR_FAILED_SERVICE_CONTROLLER_CONNECT, as on
// Windows outside the service manager. It blocks SIGTERM on the calling
// thread, runs the first service's main function on a new thread, and waits
// for SIGTERM on the calling thread: SIGTERM is the STOP control, run there
// once the last reported status accepts STOP. Call it before starting other
// threads, so that SIGTERM is blocked in every thread. It returns once the
// service has reported SERVICE_STOPPED (or its main function returned without
// registering a handler).
//
// SetServiceStatus sends one sd_notify message per report:
//   READY=1            (SERVICE_RUNNING)
//   STOPPING=1         (SERVICE_STOP_PENDING)
//   STATUS=<state> checkpoint=<n> waithint=<ms> exitcode=<code>
//   EXTEND_TIMEOUT_USEC=<wait hint in microseconds>   (pending states)
// with <state> the constant's name, e.g. "STATUS=SERVICE_START_PENDING
// checkpoint=1 waithint=3000 exitcode=0".
// All functions are thread-safe.
#pragma once

#include "WinTypes.h"

typedef void* SC_HANDLE;
typedef void* SERVICE_STATUS_HANDLE;

constexpr DWORD SERVICE_WIN32_OWN_PROCESS = 0x10;

constexpr DWORD SERVICE_AUTO_START = 2;
constexpr DWORD SERVICE_DEMAND_START = 3;
constexpr DWORD SERVICE_DISABLED = 4;
constexpr DWORD SERVICE_ERROR_NORMAL = 1;

constexpr DWORD SC_MANAGER_CREATE_SERVICE = 0x0002;
constexpr DWORD SC_MANAGER_ALL_ACCESS = 0xF003F;
constexpr DWORD SERVICE_ALL_ACCESS = 0xF01FF;

constexpr DWORD SERVICE_STOPPED = 1;
constexpr DWORD SERVICE_START_PENDING = 2;
constexpr DWORD SERVICE_STOP_PENDING = 3;
constexpr DWORD SERVICE_RUNNING = 4;

constexpr DWORD SERVICE_ACCEPT_STOP = 1;
constexpr DWORD SERVICE_CONTROL_STOP = 1;

constexpr DWORD SERVICE_CONFIG_DESCRIPTION = 1;

constexpr DWORD ERROR_INVALID_SERVICE_CONTROL = 1052;
constexpr DWORD ERROR_SERVICE_ALREADY_RUNNING = 1056;
constexpr DWORD ERROR_SERVICE_DOES_NOT_EXIST = 1060;
constexpr DWORD ERROR_SERVICE_NOT_ACTIVE = 1062;
constexpr DWORD ERROR_FAILED_SERVICE_CONTROLLER_CONNECT = 1063;
constexpr DWORD ERROR_SERVICE_EXISTS = 1073;
constexpr DWORD ERROR_SERVICE_NOT_IN_EXE = 1083;

struct SERVICE_STATUS {
  DWORD dwServiceType;
  DWORD dwCurrentState;
  DWORD dwControlsAccepted;
  DWORD dwWin32ExitCode;
  DWORD dwServiceSpecificExitCode;
  DWORD dwCheckPoint;
  DWORD dwWaitHint;
};

struct SERVICE_DESCRIPTIONW {
  wchar_t* lpDescription;
};

typedef void (*LPSERVICE_MAIN_FUNCTIONW)(DWORD argc, wchar_t** argv);
typedef void (*LPHANDLER_FUNCTION)(DWORD control);

struct SERVICE_TABLE_ENTRYW {
  const wchar_t* lpServiceName;
  LPSERVICE_MAIN_FUNCTIONW lpServiceProc;
};

// The local manager (machine null or empty). Null (ERROR_ACCESS_DENIED) when
// the unit directory is not a writable directory.
SC_HANDLE OpenSCManagerW(const wchar_t* machineName, const wchar_t* databaseName, DWORD access);

// Writes the unit; null on failure (ERROR_SERVICE_EXISTS, ERROR_INVALID_NAME
// for a name systemd does not take, ERROR_ACCESS_DENIED). The group, tag,
// dependencies and account are not used (the unit runs as root).
SC_HANDLE CreateServiceW(SC_HANDLE manager, const wchar_t* serviceName, const wchar_t* displayName,
                         DWORD desiredAccess, DWORD serviceType, DWORD startType,
                         DWORD errorControl, const wchar_t* binaryPathName,
                         const wchar_t* loadOrderGroup, DWORD* tagId, const wchar_t* dependencies,
                         const wchar_t* serviceStartName, const wchar_t* password);

// SERVICE_CONFIG_DESCRIPTION only; `info` points to a SERVICE_DESCRIPTIONW
// (a null description leaves it unchanged).
BOOL ChangeServiceConfig2W(SC_HANDLE service, DWORD infoLevel, void* info);

// Null (ERROR_SERVICE_DOES_NOT_EXIST) when no unit of that name exists.
SC_HANDLE OpenServiceW(SC_HANDLE manager, const wchar_t* serviceName, DWORD desiredAccess);

// SERVICE_CONTROL_STOP only. TRUE when the unit was running and was told to
// stop (status: SERVICE_STOP_PENDING); FALSE with ERROR_SERVICE_NOT_ACTIVE
// (status: SERVICE_STOPPED) when it was not running.
BOOL ControlService(SC_HANDLE service, DWORD control, SERVICE_STATUS* status);
BOOL QueryServiceStatus(SC_HANDLE service, SERVICE_STATUS* status);
BOOL DeleteService(SC_HANDLE service);
BOOL CloseServiceHandle(SC_HANDLE handle);

// Runs the first entry of the table (see above). The table ends with a null
// entry.
BOOL StartServiceCtrlDispatcherW(const SERVICE_TABLE_ENTRYW* serviceTable);

// Valid only inside the running dispatcher, for its service name.
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerW(const wchar_t* serviceName,
                                                  LPHANDLER_FUNCTION handler);

// Sends the report (see above); FALSE when the handle is not the registered
// one or the message could not be sent.
BOOL SetServiceStatus(SERVICE_STATUS_HANDLE statusHandle, SERVICE_STATUS* status);
