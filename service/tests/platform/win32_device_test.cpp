// The Win32-shaped device layer over the host's socket: interface enumeration, opening by
// name, I/O controls and their error codes, and the "Pro Audio" thread class.
#include "platform/win32_device.hpp"

#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "base/paths.hpp"
#include "support/fake_driver_host.hpp"
#include "support/private_env.hpp"

namespace corvane::win32 {
namespace {

using namespace std::chrono_literals;
using test::FakeDriverHost;

// Names the interface class folder used below. Nearly all its bytes differ, so a swapped or
// misplaced byte would show in its text form.
constexpr Guid kClass{0x7B3F1F2C, 0xA1A2, 0x4567, {0x89, 0xAB, 0xCD, 0xEF, 0x01, 0x23, 0x45, 0x67}};

// Opens for reading and writing, and only what already exists. On failure it gives kInvalidHandle,
// and the tests then read the reason from get_last_error().
Handle open(std::u16string_view path) {
  return create_file(path, kGenericRead | kGenericWrite, kFileShareRead | kFileShareWrite, kOpenExisting,
                     kFileAttributeNormal);
}

// Reads the device path out of a raw interface detail buffer. The first 4 bytes hold the size
// field, so the text starts at offset 4 as little-endian 16-bit units: bytes 0x61 0x00 become 'a'.
std::u16string path_of(const std::vector<std::uint8_t>& detail) {
  std::u16string path;
  // Testing i + 1 keeps a lone last byte of an odd-sized buffer from being read as half a unit.
  for (std::size_t i = 4; i + 1 < detail.size(); i += 2) {
    const auto unit = static_cast<char16_t>(detail[i] | (detail[i + 1] << 8));
    if (unit == 0) break;
    path.push_back(unit);
  }
  return path;
}

TEST(Win32Device, GuidText) {
  // The first three fields are printed as numbers. The eight trailing bytes are printed in order,
  // with a dash after the second: 89ab, then cdef01234567.
  EXPECT_EQ(guid_text(kClass), "{7b3f1f2c-a1a2-4567-89ab-cdef01234567}");
}

TEST(Win32Device, InterfacesAreTheClassFoldersSocketsInNameOrder) {
  test::PrivateEnv env;
  const auto folder = interface_class_folder(*runtime_dir(), kClass);
  // The hosts are created in the order b, a, so the expected a, b cannot come from creation order.
  FakeDriverHost b(folder / "b");
  FakeDriverHost a(folder / "a");
  // Two entries that must not be listed. Both sort before "a", so either one would appear first in
  // the result. The link leads to a live socket, so only a check of the entry itself, not of its
  // target, leaves it out.
  std::ofstream(folder / "0-not-a-socket") << "x";
  std::filesystem::create_symlink(folder / "a", folder / "0-link");

  DeviceInfoSet* set = setup_di_get_class_devs(kClass, kDigcfPresent | kDigcfDeviceInterface);
  ASSERT_NE(set, nullptr);
  DeviceInterfaceData data;
  std::vector<std::u16string> paths;
  // The index goes up until the enumeration refuses it; the check after the loop makes sure it
  // ended because the items ran out and not for another reason.
  for (std::uint32_t index = 0; setup_di_enum_device_interfaces(set, kClass, index, &data); ++index) {
    // The detail is fetched in two calls, as in Win32: the first, without a buffer, fails on
    // purpose and reports the size needed, which then sizes the buffer.
    std::uint32_t required = 0;
    EXPECT_FALSE(setup_di_get_device_interface_detail(set, data, nullptr, 0, &required));
    EXPECT_EQ(get_last_error(), kErrorInsufficientBuffer);
    std::vector<std::uint8_t> detail(required, 0);
    // The buffer is zeroed, so setting its lowest byte sets the whole little-endian field. The
    // value 6 is the 4-byte size plus one 16-bit character without padding; a 64-bit layout rounds
    // this up to 8, the value accepted below.
    detail[0] = 6;  // a 32-bit program's cbSize
    EXPECT_FALSE(setup_di_get_device_interface_detail(set, data, detail.data(), required, nullptr));
    EXPECT_EQ(get_last_error(), kErrorInvalidUserBuffer);
    detail[0] = 8;
    ASSERT_TRUE(setup_di_get_device_interface_detail(set, data, detail.data(), required, nullptr));
    paths.push_back(path_of(detail));
  }
  EXPECT_EQ(get_last_error(), kErrorNoMoreItems);
  EXPECT_EQ(paths, (std::vector<std::u16string>{utf8_to_utf16((folder / "a").string()),
                                                utf8_to_utf16((folder / "b").string())}));
  EXPECT_TRUE(setup_di_destroy_device_info_list(set));

  // Another class has none; a class listing needs the interface flag.
  DeviceInfoSet* other = setup_di_get_class_devs(Guid{1, 2, 3, {}}, kDigcfPresent | kDigcfDeviceInterface);
  // A class without a folder still gives a set, just an empty one; null is kept for a call with
  // unusable flags.
  ASSERT_NE(other, nullptr);
  EXPECT_FALSE(setup_di_enum_device_interfaces(other, Guid{1, 2, 3, {}}, 0, &data));
  EXPECT_EQ(get_last_error(), kErrorNoMoreItems);
  setup_di_destroy_device_info_list(other);
  EXPECT_EQ(setup_di_get_class_devs(kClass, kDigcfPresent), nullptr);
  EXPECT_EQ(get_last_error(), kErrorInvalidFlags);
}

TEST(Win32Device, OpeningByName) {
  test::PrivateEnv env;
  const auto socket = control_device_socket(*runtime_dir());
  struct Case {
    std::u16string path;
    std::uint32_t error;
  };
  const Case missing[] = {{u"\\\\.\\Corvane", kErrorFileNotFound},
                          {u"\\\\.\\Elsewhere", kErrorFileNotFound},
                          {u"Corvane", kErrorInvalidName},
                          {u"/nonexistent/driver.sock", kErrorFileNotFound}};
  for (const Case& c : missing) {
    EXPECT_EQ(open(c.path), kInvalidHandle);
    EXPECT_EQ(get_last_error(), c.error) << utf16_to_utf8(c.path);
  }
  {
    FakeDriverHost host(socket);
    const Handle handle = open(u"\\\\.\\CORVANE");  // object names ignore case
    ASSERT_NE(handle, kInvalidHandle);
    EXPECT_EQ(get_last_error(), kErrorSuccess);
    EXPECT_TRUE(close_handle(handle));
    // The first close retires the handle, so a second close is reported as an error.
    EXPECT_FALSE(close_handle(handle));
    EXPECT_EQ(get_last_error(), kErrorInvalidHandle);
  }
  // A socket file left behind by a host that is gone, and a socket of another kind.
  EXPECT_EQ(open(u"\\\\.\\Corvane"), kInvalidHandle);
  EXPECT_EQ(get_last_error(), kErrorFileNotFound);
  // The path now leads to a listening stream socket, while the driver's protocol runs over
  // sequenced packets. The connection is refused for its type, and the caller sees the same error
  // as for no device.
  const int stream = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, socket.c_str());
  ::unlink(socket.c_str());
  // Binding fails on a path that already exists, which is why the stale socket file is removed
  // first.
  ASSERT_EQ(::bind(stream, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(stream, 1), 0);
  EXPECT_EQ(open(u"\\\\.\\Corvane"), kInvalidHandle);
  EXPECT_EQ(get_last_error(), kErrorFileNotFound);
  ::close(stream);
}

TEST(Win32Device, RepliesThatBreakTheFramingEndTheHandle) {
  test::PrivateEnv env;
  const auto socket = control_device_socket(*runtime_dir());
  // Makes a host reply from a correct one, with the request's own id and 8 bytes of payload, which
  // the case's edit then breaks in one way.
  auto reply_with = [](auto edit) {
    return [edit](const DriverRequestHeader& request) {
      DriverReplyHeader reply{CORVANE_MSG_MAGIC, CORVANE_MSG_VERSION, CORVANE_MSG_REPLY, request.id, 0, 0, 8};
      std::vector<std::uint8_t> bytes(sizeof reply + 8);
      edit(reply, bytes);
      std::memcpy(bytes.data(), &reply, sizeof reply);
      return bytes;
    };
  };
  using Edit = std::function<void(DriverReplyHeader&, std::vector<std::uint8_t>&)>;
  // The two length cases differ. With 16, the message really holds 16 bytes but the caller's
  // buffer takes 8. With 9, the header claims one byte more than the 8 that arrived.
  const std::pair<const char*, Edit> cases[] = {
      {"another id", [](DriverReplyHeader& r, auto&) { r.id += 1; }},
      {"wrong magic", [](DriverReplyHeader& r, auto&) { r.magic = 0; }},
      {"not a reply", [](DriverReplyHeader& r, auto&) { r.type = CORVANE_MSG_IOCTL; }},
      {"more than the buffer", [](DriverReplyHeader& r, auto& b) { r.information = 16, b.resize(sizeof r + 16); }},
      {"information beyond the message", [](DriverReplyHeader& r, auto&) { r.information = 9; }},
      {"shorter than a header", [](DriverReplyHeader&, auto& b) { b.resize(10); }},
  };
  for (const auto& [name, edit] : cases) {
    // Each case gets a new host and a new handle, because a broken reply ends the connection it
    // came on.
    FakeDriverHost host(socket, {.raw_reply = reply_with(edit)});
    const Handle handle = open(u"\\\\.\\Corvane");
    ASSERT_NE(handle, kInvalidHandle);
    std::uint8_t output[8];
    // Starts at a value no reply gives, so the later check for 0 proves that the failed call wrote
    // it.
    std::uint32_t returned = 99;
    EXPECT_FALSE(device_io_control(handle, IOCTL_CORVANE_GET_VERSION, nullptr, 0, output, 8, &returned)) << name;
    EXPECT_EQ(get_last_error(), kErrorInvalidData) << name;
    EXPECT_EQ(returned, 0u);
    // The handle number is still valid after the bad reply, but its connection is gone: the error
    // changes from invalid data to not connected, and the handle must still be closed.
    EXPECT_FALSE(device_io_control(handle, IOCTL_CORVANE_GET_VERSION, nullptr, 0, output, 8, &returned));
    EXPECT_EQ(get_last_error(), kErrorDeviceNotConnected) << name;
    close_handle(handle);
  }
  // A number that no open returned, as opposed to an open handle whose connection has ended.
  EXPECT_FALSE(device_io_control(12345, IOCTL_CORVANE_GET_VERSION, nullptr, 0, nullptr, 0, nullptr));
  EXPECT_EQ(get_last_error(), kErrorInvalidHandle);
}

TEST(Win32Device, StatusesBecomeWin32Errors) {
  test::PrivateEnv env;
  FakeDriverHost host(control_device_socket(*runtime_dir()));
  const Handle handle = open(u"\\\\.\\Corvane");
  ASSERT_NE(handle, kInvalidHandle);
  std::uint32_t returned = 0;
  std::uint8_t version[8];
  EXPECT_TRUE(device_io_control(handle, IOCTL_CORVANE_GET_VERSION, nullptr, 0, version, 8, &returned));
  EXPECT_EQ(returned, 8u);
  EXPECT_EQ(get_last_error(), kErrorSuccess);
  // A control code the host does not know; its refusal comes back as a Win32 error number.
  EXPECT_FALSE(device_io_control(handle, 0x220000, nullptr, 0, nullptr, 0, &returned));
  EXPECT_EQ(get_last_error(), 1u);  // ERROR_INVALID_FUNCTION
  // Claims 2 bytes of input but passes no pointer.
  EXPECT_FALSE(device_io_control(handle, IOCTL_CORVANE_PUSH_VOLUME, nullptr, 2, nullptr, 0, &returned));
  EXPECT_EQ(get_last_error(), kErrorInvalidParameter);
  close_handle(handle);
}

// Overlapped requests wait together and complete in the host's order, whichever of them
// the caller asks about first.
TEST(Win32Device, OverlappedRequestsWaitTogether) {
  test::PrivateEnv env;
  // Held by pointer so that the test can destroy the host while a read is still waiting.
  auto host = std::make_unique<FakeDriverHost>(control_device_socket(*runtime_dir()));
  const Handle handle = open(u"\\\\.\\Corvane");
  ASSERT_NE(handle, kInvalidHandle);
  std::uint8_t buffers[3][64] = {};
  Overlapped reads[3];
  const OverlappedRequest requests[] = {{buffers[0], 64, &reads[0]}, {buffers[1], 64, &reads[1]}, {buffers[2], 64, &reads[2]}};
  // The result is the number of requests sent. All three are left unfinished, which the pending
  // error tells the caller.
  EXPECT_EQ(device_io_control_overlapped(handle, IOCTL_CORVANE_GET_AUDIO_PACKET, requests), 3u);
  EXPECT_EQ(get_last_error(), kErrorIoPending);
  // Without this wait the packets below could be queued before the host holds all three reads.
  ASSERT_TRUE(host->wait_until([&] { return host->waiting_audio_reads() == 3; }, 5s));
  std::uint32_t returned = 99;
  // Asking without waiting must return at once and leave the read in place; it is collected
  // further down.
  EXPECT_FALSE(get_overlapped_result(handle, &reads[0], &returned, false));
  EXPECT_EQ(get_last_error(), kErrorIoIncomplete);
  EXPECT_EQ(returned, 0u);
  std::uint8_t version[8];
  EXPECT_FALSE(device_io_control(handle, IOCTL_CORVANE_GET_VERSION, nullptr, 0, version, 8, &returned));
  EXPECT_EQ(get_last_error(), kErrorInvalidParameter) << "no synchronous call while overlapped ones wait";

  // Packets go to the reads in the order they were sent: four bytes to the first, two to the
  // second.
  host->queue_audio({1, 2, 3, 4});
  host->queue_audio({5, 6});
  // Waiting on the second read has to take in the first one's reply on the way and keep it, so
  // that the first can then be collected without waiting.
  EXPECT_TRUE(get_overlapped_result(handle, &reads[1], &returned, true));
  EXPECT_EQ(returned, 2u);
  EXPECT_EQ(buffers[1][0], 5);
  EXPECT_TRUE(get_overlapped_result(handle, &reads[0], &returned, false));  // came before it
  EXPECT_EQ(returned, 4u);
  EXPECT_EQ(buffers[0][3], 4);
  // An empty packet is still a completion: the read succeeds with 0 bytes.
  host->queue_audio({});
  EXPECT_TRUE(get_overlapped_result(handle, &reads[2], &returned, true));
  EXPECT_EQ(returned, 0u);
  // With no overlapped request left waiting, the synchronous call refused earlier works again.
  EXPECT_TRUE(device_io_control(handle, IOCTL_CORVANE_GET_VERSION, nullptr, 0, version, 8, &returned));

  // A host that goes away fails what still waits.
  EXPECT_EQ(device_io_control_overlapped(handle, IOCTL_CORVANE_GET_AUDIO_PACKET, std::span(requests, 1)), 1u);
  ASSERT_TRUE(host->wait_until([&] { return host->waiting_audio_reads() == 1; }, 5s));
  host.reset();
  // The caller asks to wait, so this also proves that a vanished host wakes the waiter.
  EXPECT_FALSE(get_overlapped_result(handle, &reads[0], &returned, true));
  EXPECT_EQ(get_last_error(), kErrorDeviceNotConnected);
  close_handle(handle);
}

// A handle with a reply deadline gives up on a host that does not answer: the call fails
// with a time-out (every overlapped request still waiting with it), the connection ends,
// and later calls find it gone. Without a deadline a request waits as long as the driver
// keeps it.
TEST(Win32Device, AReplyDeadlineEndsTheWaitAsATimeOut) {
  test::PrivateEnv env;
  FakeDriverHost host(control_device_socket(*runtime_dir()));
  std::uint8_t event[24];
  std::uint32_t returned = 99;

  const Handle sync = open(u"\\\\.\\Corvane");
  ASSERT_NE(sync, kInvalidHandle);
  EXPECT_FALSE(set_reply_timeout(12345, 200ms));
  EXPECT_EQ(get_last_error(), kErrorInvalidHandle);
  ASSERT_TRUE(set_reply_timeout(sync, 200ms));
  auto started = std::chrono::steady_clock::now();
  // The fake keeps an event read until it has an event: here, never.
  EXPECT_FALSE(device_io_control(sync, IOCTL_CORVANE_GET_CONTROL_EVENT, nullptr, 0, event, 24, &returned));
  EXPECT_EQ(get_last_error(), kErrorTimeout);
  // The bound is far above the 200 ms deadline, so a slow machine passes while an endless wait
  // does not.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  EXPECT_EQ(returned, 0u);
  EXPECT_FALSE(device_io_control(sync, IOCTL_CORVANE_GET_VERSION, nullptr, 0, event, 8, &returned));
  EXPECT_EQ(get_last_error(), kErrorDeviceNotConnected);
  // Checked before close_handle, so it is the time-out itself that must drop the connection.
  EXPECT_TRUE(host.wait_until([&] { return host.open_connections() == 0; }, 5s)) << "the host still holds it";
  close_handle(sync);

  const Handle reads = open(u"\\\\.\\Corvane");
  ASSERT_NE(reads, kInvalidHandle);
  ASSERT_TRUE(set_reply_timeout(reads, 200ms));
  std::uint8_t buffers[2][64] = {};
  Overlapped overlapped[2];
  const OverlappedRequest requests[] = {{buffers[0], 64, &overlapped[0]}, {buffers[1], 64, &overlapped[1]}};
  ASSERT_EQ(device_io_control_overlapped(reads, IOCTL_CORVANE_GET_AUDIO_PACKET, requests), 2u);
  started = std::chrono::steady_clock::now();
  EXPECT_FALSE(get_overlapped_result(reads, &overlapped[0], &returned, true));
  EXPECT_EQ(get_last_error(), kErrorTimeout);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  // Asked without waiting, yet it reports the time-out and not "incomplete": the first read's
  // deadline ended this one too.
  EXPECT_FALSE(get_overlapped_result(reads, &overlapped[1], &returned, false));
  EXPECT_EQ(get_last_error(), kErrorTimeout);
  close_handle(reads);

  // This handle gets no deadline. The packet comes after 600 ms, three times the deadline of the
  // other handles, so one that leaked over from them would make the read fail.
  const Handle patient = open(u"\\\\.\\Corvane");
  ASSERT_NE(patient, kInvalidHandle);
  // Reuses the first request's buffer and Overlapped, which is possible because that request has
  // already ended.
  ASSERT_EQ(device_io_control_overlapped(patient, IOCTL_CORVANE_GET_AUDIO_PACKET, std::span(requests, 1)), 1u);
  std::thread late([&] {
    std::this_thread::sleep_for(600ms);
    host.queue_audio({7});
  });
  EXPECT_TRUE(get_overlapped_result(patient, &overlapped[0], &returned, true));
  EXPECT_EQ(returned, 1u);
  // The thread uses the host by reference, so it must finish before the test's locals go away.
  late.join();
  close_handle(patient);
}

// CancelIoEx stands for every request of the handle: overlapped reads that wait end as
// cancelled, the one another thread waits on included.
TEST(Win32Device, CancelEndsEveryWaitingRequestOfTheHandle) {
  test::PrivateEnv env;
  FakeDriverHost host(control_device_socket(*runtime_dir()));
  const Handle handle = open(u"\\\\.\\Corvane");
  ASSERT_NE(handle, kInvalidHandle);
  // With nothing waiting there is nothing to cancel, and that counts as a failure.
  EXPECT_FALSE(cancel_io_ex(handle));
  EXPECT_EQ(get_last_error(), kErrorNotFound);

  std::uint8_t buffers[3][64] = {};
  Overlapped reads[3];
  const OverlappedRequest requests[] = {{buffers[0], 64, &reads[0]}, {buffers[1], 64, &reads[1]}, {buffers[2], 64, &reads[2]}};
  ASSERT_EQ(device_io_control_overlapped(handle, IOCTL_CORVANE_GET_AUDIO_PACKET, requests), 3u);
  ASSERT_TRUE(host.wait_until([&] { return host.waiting_audio_reads() == 3; }, 5s));
  // The error is read inside the waiting thread, since Win32 keeps the last error per thread.
  auto waiter = std::async(std::launch::async, [&] {
    std::uint32_t returned = 99;
    const bool completed = get_overlapped_result(handle, &reads[0], &returned, true);
    return std::pair{completed, get_last_error()};
  });
  std::this_thread::sleep_for(100ms);  // the waiter is in its receive
  EXPECT_TRUE(cancel_io_ex(handle));
  const bool ended = waiter.wait_for(5s) == std::future_status::ready;
  EXPECT_TRUE(ended) << "the waiting read was not cancelled";
  // If the cancel did not work, three packets complete all the reads; otherwise get() below would
  // block and hang the test instead of failing it.
  if (!ended) {
    for (int i = 0; i < 3; ++i) host.queue_audio({1});  // lets the waiter go
  }
  const auto [completed, error] = waiter.get();
  EXPECT_FALSE(completed);
  EXPECT_EQ(error, kErrorOperationAborted);
  // No thread was waiting on these two. They are asked with waiting allowed, and must still report
  // the cancellation.
  for (Overlapped* read : {&reads[1], &reads[2]}) {
    std::uint32_t returned = 99;
    EXPECT_FALSE(get_overlapped_result(handle, read, &returned, true));
    EXPECT_EQ(get_last_error(), kErrorOperationAborted);
  }
  // The cancellation has to reach the host as well, or it would go on holding reads that nobody
  // collects.
  EXPECT_EQ(host.waiting_audio_reads(), 0u);
  close_handle(handle);
}

// A host that has stopped taking connections (stopped, its backlog full) refuses an open
// at once rather than holding the caller for as long as it is stopped.
TEST(Win32Device, AHostThatTakesNoConnectionsIsBusyAtOnce) {
  test::PrivateEnv env;
  const auto socket = control_device_socket(*runtime_dir());
  std::filesystem::create_directories(socket.parent_path());
  // A bare socket of the driver's type takes the host's place, since this test needs a listener
  // that never accepts.
  const int listener = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, socket.c_str());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 0), 0);  // one waiting connection fills it; none is taken
  // This open succeeds although nobody accepts it, because it only has to enter the queue. The
  // handle stays open to the end so that the queue remains full.
  const Handle first = open(u"\\\\.\\Corvane");
  EXPECT_NE(first, kInvalidHandle);
  // Runs on its own thread so that an open that blocks shows up as a failed check after 3 s.
  auto second = std::async(std::launch::async, [] {
    const Handle handle = open(u"\\\\.\\Corvane");
    return std::pair{handle, get_last_error()};
  });
  const bool returned = second.wait_for(3s) == std::future_status::ready;
  EXPECT_TRUE(returned) << "the open waits for the host";
  ::shutdown(listener, SHUT_RDWR);  // lets a waiting open go
  ::close(listener);
  const auto [handle, error] = second.get();
  EXPECT_EQ(handle, kInvalidHandle);
  EXPECT_EQ(error, kErrorBusy);
  close_handle(first);
}

TEST(Win32Device, ProAudioRaisesTheThreadAndRevertRestoresIt) {
  // Runs on a thread of its own, so a changed priority cannot carry over to the tests that follow.
  std::thread([] {
    std::uint32_t index = 0;
    EXPECT_EQ(av_set_mm_thread_characteristics(u"Games", &index), nullptr);
    EXPECT_EQ(get_last_error(), kErrorInvalidTaskName);

    int policy_before = 0;
    sched_param param_before{};
    ::pthread_getschedparam(::pthread_self(), &policy_before, &param_before);
    // On Linux the nice value belongs to a thread, so it is asked for by thread id.
    const int nice_before = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
    MmcssHandle* handle = av_set_mm_thread_characteristics(u"Pro Audio", &index);
    if (handle == nullptr) {
      // Not allowed here: the caller's warning names this code.
      EXPECT_EQ(get_last_error(), kErrorAccessDenied);
      return;
    }
    EXPECT_GT(index, 0u);
    int policy = 0;
    sched_param param{};
    ::pthread_getschedparam(::pthread_self(), &policy, &param);
    const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
    // Either way of raising the thread counts: the real-time class, or a lower nice value, which
    // means a higher priority.
    EXPECT_TRUE(policy == SCHED_FIFO || nice < nice_before);
    EXPECT_TRUE(av_revert_mm_thread_characteristics(handle));
    ::pthread_getschedparam(::pthread_self(), &policy, &param);
    // Both are compared with the values from before, since the raise may have changed either one.
    EXPECT_EQ(policy, policy_before);
    EXPECT_EQ(::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())), nice_before);
  }).join();
}

TEST(Win32Device, Utf16RoundTrip) {
  const std::string text = "/run/user/1000/Kü🎵che";
  const std::u16string wide = utf8_to_utf16(text);
  // The folder part gives 15 units and the name 7: K, ü, two for the note, c, h and e.
  EXPECT_EQ(wide.size(), 22u);  // the note is a surrogate pair
  EXPECT_EQ(utf16_to_utf8(wide), text);
  // A high surrogate without its partner becomes U+FFFD, the bytes EF BF BD. The literals are
  // split because b is a hex digit and would otherwise be read as part of the escape.
  EXPECT_EQ(utf16_to_utf8(u"a\xD800" u"b"), "a\xEF\xBF\xBD" "b");
}

}  // namespace
}  // namespace corvane::win32
