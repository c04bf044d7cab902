// How a program reaches the driver's control device on Linux: the driver runs inside
// `corvane-driver-host`, which serves the control device on a Unix socket. This header
// defines that socket's framing; it depends only on <stdint.h> and control_protocol.h.
//
// Socket: AF_UNIX, SOCK_SEQPACKET (message boundaries kept, in order, reliable), at
// `{runtime dir}/driver.sock`, where the runtime dir is $XDG_RUNTIME_DIR/corvane, else
// /tmp/corvane-{uid}; the folder is mode 0700 and the host accepts only peers of its own
// user id (SO_PEERCRED).
//
// One connection is one open handle of `\\.\Corvane` (CreateFile with read and write
// access): the host opens the control device when it accepts the connection and closes
// that handle (cleanup, which cancels the handle's waiting requests, then close) when the
// connection ends. DeviceIoControl is one request message and, later, one reply message:
//
//   request  = DriverRequestHeader, then input_length bytes of input
//   reply    = DriverReplyHeader,   then information bytes of output (never more than the
//              request's output_length)
//   cancel   = DriverRequestHeader with type CORVANE_MSG_CANCEL and the id of a request
//              still waiting (CancelIoEx); no reply of its own, the cancelled request's
//              reply follows with STATUS_CANCELLED
//
// A request may wait in the driver (an audio read waits for audio, an event read for an
// event); its reply comes when the driver completes it. Several requests may be
// outstanding on one connection; replies come in completion order and carry the
// request's id. A synchronous client simply sends one request and reads one reply.
//
// Limits: input_length and output_length at most CORVANE_MSG_MAX_PAYLOAD; a message
// longer than its header says, shorter than a header, with a wrong magic or version, or a
// request id already outstanding ends the connection. All fields little-endian.
#ifndef CORVANE_DRIVER_TRANSPORT_H
#define CORVANE_DRIVER_TRANSPORT_H

#include <stddef.h>
#include <stdint.h>

#include "corvane/control_protocol.h"

#define CORVANE_DRIVER_SOCKET_NAME "driver.sock"
#define CORVANE_MSG_MAGIC 0x48445643u  // "CVDH" in memory order
#define CORVANE_MSG_VERSION 1u
#define CORVANE_MSG_MAX_PAYLOAD 65536u

#define CORVANE_MSG_IOCTL 1u   // request: DeviceIoControl
#define CORVANE_MSG_CANCEL 2u  // request: cancel the waiting request with this id
#define CORVANE_MSG_REPLY 3u   // reply: completion of a request

#pragma pack(push, 1)

typedef struct DriverRequestHeader {
  uint32_t magic;          // CORVANE_MSG_MAGIC
  uint16_t version;        // CORVANE_MSG_VERSION
  uint16_t type;           // CORVANE_MSG_IOCTL or CORVANE_MSG_CANCEL
  uint32_t id;             // chosen by the client, unique among its outstanding requests
  uint32_t ioctl_code;     // IOCTL_CORVANE_*
  uint32_t input_length;   // bytes of input after this header
  uint32_t output_length;  // size of the caller's output buffer
} DriverRequestHeader;

typedef struct DriverReplyHeader {
  uint32_t magic;        // CORVANE_MSG_MAGIC
  uint16_t version;      // CORVANE_MSG_VERSION
  uint16_t type;         // CORVANE_MSG_REPLY
  uint32_t id;           // the request's id
  int32_t status;        // NTSTATUS the driver completed the request with
  uint32_t win32_error;  // what GetLastError would give: 0 on success
  uint32_t information;  // bytes returned (follow this header)
} DriverReplyHeader;

#pragma pack(pop)

static_assert(sizeof(DriverRequestHeader) == 24, "DriverRequestHeader size");
static_assert(offsetof(DriverRequestHeader, id) == 8, "request id");
static_assert(offsetof(DriverRequestHeader, ioctl_code) == 12, "ioctl_code");
static_assert(offsetof(DriverRequestHeader, input_length) == 16, "input_length");
static_assert(offsetof(DriverRequestHeader, output_length) == 20, "output_length");
static_assert(sizeof(DriverReplyHeader) == 24, "DriverReplyHeader size");
static_assert(offsetof(DriverReplyHeader, id) == 8, "reply id");
static_assert(offsetof(DriverReplyHeader, status) == 12, "status");
static_assert(offsetof(DriverReplyHeader, win32_error) == 16, "win32_error");
static_assert(offsetof(DriverReplyHeader, information) == 20, "information");

// The Win32 error that DeviceIoControl reports for a completion status, as the I/O
// manager maps the statuses this driver uses. 0 for success statuses.
static inline uint32_t corvane_win32_error_from_status(int32_t status) {
  switch ((uint32_t)status) {
    case 0x00000000u: return 0;     // STATUS_SUCCESS
    case 0x80000005u: return 234;   // STATUS_BUFFER_OVERFLOW -> ERROR_MORE_DATA
    case 0xC0000010u: return 1;     // STATUS_INVALID_DEVICE_REQUEST -> ERROR_INVALID_FUNCTION
    case 0xC0000023u: return 122;   // STATUS_BUFFER_TOO_SMALL -> ERROR_INSUFFICIENT_BUFFER
    case 0xC000000Du: return 87;    // STATUS_INVALID_PARAMETER -> ERROR_INVALID_PARAMETER
    case 0xC0000022u: return 5;     // STATUS_ACCESS_DENIED -> ERROR_ACCESS_DENIED
    case 0xC000009Au: return 1450;  // STATUS_INSUFFICIENT_RESOURCES -> ERROR_NO_SYSTEM_RESOURCES
    case 0xC00000A3u: return 21;    // STATUS_DEVICE_NOT_READY -> ERROR_NOT_READY
    case 0xC00000BBu: return 50;    // STATUS_NOT_SUPPORTED -> ERROR_NOT_SUPPORTED
    case 0xC0000120u: return 995;   // STATUS_CANCELLED -> ERROR_OPERATION_ABORTED
    case 0xC0000034u: return 2;     // STATUS_OBJECT_NAME_NOT_FOUND -> ERROR_FILE_NOT_FOUND
    default: return (status >= 0) ? 0u : 317u;  // ERROR_MR_MID_NOT_FOUND for the rest
  }
}

#endif  // CORVANE_DRIVER_TRANSPORT_H
