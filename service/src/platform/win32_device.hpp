// The few Win32 device calls the driver client makes, over the driver host's transport
// (corvane/driver_transport.h): device-interface enumeration by class, opening a device,
// synchronous I/O controls, the per-thread last error, and the "Pro Audio" thread class.
//
// Each call behaves as its Win32 namesake as far as the driver client relies on it: a
// failure returns false, an invalid handle or none, and leaves a Win32 error code for
// get_last_error.
//
// Names on this machine:
// - `\\.\Corvane` is the socket {runtime dir}/driver.sock that the host serves for the
//   control device.
// - The present device interfaces of a class are the sockets in
//   {runtime dir}/interfaces/{class GUID in lower case, with braces}/, in name order; an
//   interface's device path is its socket's absolute path, and create_file opens it.
// One open handle is one connection to the host. A plain I/O control on a handle is
// synchronous: one request at a time, and the call blocks until the driver completes it.
// An overlapped one (with an `Overlapped` record, as with FILE_FLAG_OVERLAPPED on Windows)
// returns at once and is completed by get_overlapped_result; several may wait at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace corvane::win32 {

// Win32 error codes used here, by their Windows values.
inline constexpr std::uint32_t kErrorSuccess = 0;
inline constexpr std::uint32_t kErrorFileNotFound = 2;
inline constexpr std::uint32_t kErrorAccessDenied = 5;
inline constexpr std::uint32_t kErrorInvalidHandle = 6;
inline constexpr std::uint32_t kErrorInvalidData = 13;
inline constexpr std::uint32_t kErrorGenFailure = 31;
inline constexpr std::uint32_t kErrorInvalidParameter = 87;
inline constexpr std::uint32_t kErrorInsufficientBuffer = 122;
inline constexpr std::uint32_t kErrorInvalidName = 123;
inline constexpr std::uint32_t kErrorFilenameTooLong = 206;
inline constexpr std::uint32_t kErrorBusy = 170;
inline constexpr std::uint32_t kErrorNoMoreItems = 259;
inline constexpr std::uint32_t kErrorInvalidFlags = 1004;
inline constexpr std::uint32_t kErrorOperationAborted = 995;
inline constexpr std::uint32_t kErrorIoIncomplete = 996;
inline constexpr std::uint32_t kErrorIoPending = 997;
inline constexpr std::uint32_t kErrorDeviceNotConnected = 1167;
inline constexpr std::uint32_t kErrorNotFound = 1168;
inline constexpr std::uint32_t kErrorTimeout = 1460;
inline constexpr std::uint32_t kErrorInvalidTaskName = 1550;
inline constexpr std::uint32_t kErrorInvalidUserBuffer = 1784;

// The calling thread's last error, as GetLastError.
std::uint32_t get_last_error();
void set_last_error(std::uint32_t code);

struct Guid {
  std::uint32_t data1 = 0;
  std::uint16_t data2 = 0;
  std::uint16_t data3 = 0;
  std::uint8_t data4[8] = {};
  friend bool operator==(const Guid&, const Guid&) = default;
};
// "{7b3f1f2c-a1a2-4567-89ab-cdef01234567}"
std::string guid_text(const Guid& guid);

// ---- Device interfaces (SetupDiGetClassDevsW and its companions) ----

inline constexpr std::uint32_t kDigcfPresent = 0x2;
inline constexpr std::uint32_t kDigcfDeviceInterface = 0x10;

struct DeviceInfoSet;  // HDEVINFO

struct DeviceInterfaceData {  // SP_DEVICE_INTERFACE_DATA
  Guid interface_class;
  std::uint32_t flags = 0;
  std::size_t index = 0;
};

// The present interfaces of the class; null on failure. Only kDigcfDeviceInterface (with
// or without kDigcfPresent) is supported.
DeviceInfoSet* setup_di_get_class_devs(const Guid& interface_class, std::uint32_t flags);
// The index-th interface of the set; false with kErrorNoMoreItems past the last one.
bool setup_di_enum_device_interfaces(DeviceInfoSet* set, const Guid& interface_class, std::uint32_t index,
                                     DeviceInterfaceData* data);
// Fills the detail record: a four-byte cbSize (the caller sets 8, the 64-bit size of the
// fixed part) and the device path as NUL-terminated UTF-16 after it. With no buffer, or
// one too small, fails with kErrorInsufficientBuffer and sets `required_size`.
bool setup_di_get_device_interface_detail(DeviceInfoSet* set, const DeviceInterfaceData& data, void* detail,
                                          std::uint32_t detail_size, std::uint32_t* required_size);
bool setup_di_destroy_device_info_list(DeviceInfoSet* set);

// ---- Handles (CreateFileW, DeviceIoControl, CloseHandle) ----

using Handle = std::intptr_t;
inline constexpr Handle kInvalidHandle = -1;

inline constexpr std::uint32_t kGenericRead = 0x80000000u;
inline constexpr std::uint32_t kGenericWrite = 0x40000000u;
inline constexpr std::uint32_t kFileShareRead = 0x1;
inline constexpr std::uint32_t kFileShareWrite = 0x2;
inline constexpr std::uint32_t kOpenExisting = 3;
inline constexpr std::uint32_t kFileAttributeNormal = 0x80;

// Opens `\\.\Corvane` or a device path from the interface detail. A name nobody serves
// gives kErrorFileNotFound; a server of another user kErrorAccessDenied; a server that has
// stopped taking connections kErrorBusy, at once.
Handle create_file(std::u16string_view path, std::uint32_t access, std::uint32_t share_mode,
                   std::uint32_t creation_disposition, std::uint32_t flags_and_attributes);
// Sends one I/O control and waits for its completion. The output goes straight into
// `output`; `bytes_returned` is the driver's information count. A failure status gives
// false with the Win32 error the I/O manager maps it to; a connection the host ended gives
// kErrorDeviceNotConnected.
bool device_io_control(Handle handle, std::uint32_t code, const void* input, std::uint32_t input_size, void* output,
                       std::uint32_t output_size, std::uint32_t* bytes_returned);
bool close_handle(Handle handle);

// An overlapped request in flight (OVERLAPPED): owned by the caller, who keeps it and the
// output buffer in place until get_overlapped_result has reported it complete.
struct Overlapped {
  std::uint32_t id = 0;  // the request's id on its connection while it is in flight
  bool done = false;     // HasOverlappedIoCompleted
  std::uint32_t error = kErrorSuccess;
  std::uint32_t information = 0;
  void* output = nullptr;
  std::uint32_t output_size = 0;
};
// DeviceIoControl with an OVERLAPPED record, for several requests of one code without
// input in a row: handed over together so that they leave in one system call here (on
// Windows, one call each). Returns how many were sent, each pending (kErrorIoPending);
// fewer than asked with the error that stopped the rest, whose records are then complete
// with that error. A synchronous call on the same handle is refused
// (kErrorInvalidParameter) while overlapped ones wait.
struct OverlappedRequest {
  void* output = nullptr;
  std::uint32_t output_size = 0;
  Overlapped* overlapped = nullptr;
};
std::size_t device_io_control_overlapped(Handle handle, std::uint32_t code, std::span<const OverlappedRequest> requests);
// GetOverlappedResult: true once the request completed successfully, with its byte count;
// false with the request's error once it failed; with `wait` false, false with
// kErrorIoIncomplete while it still waits in the driver. Every reply that has come for the
// handle is taken on the way and completes its request. One thread at a time per handle.
bool get_overlapped_result(Handle handle, Overlapped* overlapped, std::uint32_t* bytes_returned, bool wait);
// CancelIoEx(handle, nullptr): ends every request of this handle that waits, the one another
// thread waits on synchronously and the overlapped ones alike (each fails with
// kErrorOperationAborted once the host has answered the cancel); kErrorNotFound when none
// waits.
bool cancel_io_ex(Handle handle);

// Our own addition, for a host that stops answering (Windows has no time-out on an I/O
// control; its callers wait on the request with one and cancel): a deadline for every reply
// on this handle, none (0) at first, so that a request may wait in the driver for ever. A
// synchronous call or a waiting get_overlapped_result that sees no reply within it fails
// with kErrorTimeout, as does every overlapped request still waiting, and the handle is
// given up: later calls fail with kErrorDeviceNotConnected, and the host cancels what it
// still had waiting.
bool set_reply_timeout(Handle handle, std::chrono::milliseconds timeout);

// Where the names above live; the runtime folder's errors are mapped to Win32 codes.
std::filesystem::path control_device_socket(const std::filesystem::path& runtime_dir);
std::filesystem::path interface_class_folder(const std::filesystem::path& runtime_dir, const Guid& interface_class);

// ---- The "Pro Audio" thread class (AvSetMmThreadCharacteristicsW and its revert) ----

struct MmcssHandle;

// Raises the calling thread to real-time scheduling (SCHED_FIFO), or failing that to a
// higher nice priority; null with a Win32 error when neither is allowed. Only the task
// name "Pro Audio" is known.
MmcssHandle* av_set_mm_thread_characteristics(std::u16string_view task_name, std::uint32_t* task_index);
// Restores the thread's earlier scheduling; must run on the same thread (on another one
// the handle is only freed: a thread's scheduling ends with it).
bool av_revert_mm_thread_characteristics(MmcssHandle* handle);

// UTF-8 and UTF-16 for the Win32 text arguments; invalid input is replaced by U+FFFD.
std::u16string utf8_to_utf16(std::string_view text);
std::string utf16_to_utf8(std::u16string_view text);

}  // namespace corvane::win32
