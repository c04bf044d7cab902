// The driver host as a program sees it: a separate process serving the control device
// on its Unix socket, rendering a WAV file in real time or on the simulated clock, and
// turning admin commands into control events.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "corvane/driver_transport.h"
#include "support/host_process.h"

namespace {

using namespace std::chrono_literals;

// Reads audio until the stream stops after data, as the program's audio thread does.
std::vector<unsigned char> ReadUntilStop(SocketClient& client, std::size_t at_least) {
  std::vector<unsigned char> audio;
  // The deadline keeps a stream that never stops from hanging the test. The caller then gets a
  // short result, which its size check catches.
  auto deadline = std::chrono::steady_clock::now() + 60s;
  // Counts empty replies in a row, and only once at_least bytes have arrived. With 176400 bytes
  // asked for, an empty reply before the start or in mid-stream leaves it at 0 and the loop just
  // tries again.
  int empty_replies = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    auto reply = client.call(IOCTL_CORVANE_GET_AUDIO_PACKET, nullptr, 0, 8232);
    if (!reply || reply->status != 0) break;
    if (reply->data.empty()) {
      // The stop's reply, then once the ring is drained the immediate "stopped" reply.
      if (audio.size() >= at_least && ++empty_replies >= 2) break;
      std::this_thread::sleep_for(2ms);  // not started yet
      continue;
    }
    // Audio after an empty reply means the stream had not ended, so the count starts over.
    empty_replies = 0;
    AudioPacketHeader header;
    std::memcpy(&header, reply->data.data(), sizeof header);
    // Each reply is a 40-byte header followed by exactly data_bytes of audio. EXPECT is used
    // because a fatal ASSERT cannot return from a function that yields a value.
    EXPECT_EQ(header.data_bytes + 40, reply->data.size());
    audio.insert(audio.end(), reply->data.begin() + 40, reply->data.end());
  }
  return audio;
}

TEST(DriverHost, RendersAWavByteForByteInRealTime) {
  TempDir dir;
  auto samples = write_wav(dir.path + "/tone.wav", 2, 44100, 44100);  // 1 s
  HostProcess host;
  // Without --stop-at-eof the stream would go on after the file's end, and ReadUntilStop would run
  // into its deadline.
  ASSERT_TRUE(host.start({"--strict", "--stop-at-eof"}, dir.path)) << host.errors();
  SocketClient client;
  ASSERT_TRUE(client.connect(host.socket_path));
  auto version = client.call(IOCTL_CORVANE_GET_VERSION, nullptr, 0, 8);
  ASSERT_TRUE(version);
  // Two little-endian 32-bit values as they cross the socket: protocol 1, then build 8.
  EXPECT_EQ(version->data, (std::vector<unsigned char>{1, 0, 0, 0, 8, 0, 0, 0}));
  host.send("play " + dir.path + "/tone.wav");
  std::vector<unsigned char> audio = ReadUntilStop(client, samples.size());
  // The stream may run on past the end of the file, so only its beginning is compared. This size
  // check must come first, or std::equal would read beyond the end of audio.
  ASSERT_GE(audio.size(), samples.size());
  EXPECT_TRUE(std::equal(samples.begin(), samples.end(), audio.begin()));
  host.send("stats");
  auto stats = host.wait_line("stats", 5s);
  ASSERT_TRUE(stats);
  // In real time the reader has to keep pace with the clock, so the host's own counters must also
  // show that nothing ran dry or came late.
  EXPECT_NE(stats->find("underruns 0 late 0"), std::string::npos) << *stats;
  client.close();
  EXPECT_EQ(host.quit(), 0) << host.errors();
}

TEST(DriverHost, SimulatedClockRunsAMinuteFastWithNothingLost) {
  TempDir dir;
  // A minute is 60 * 44100 frames of 4 bytes, or 10584000 bytes, so a single lost or repeated
  // packet shifts the rest and fails the comparison.
  auto samples = write_wav(dir.path + "/minute.wav", 2, 44100, 60 * 44100);
  HostProcess host;
  ASSERT_TRUE(host.start({"--strict", "--stop-at-eof", "--simulated-clock"}, dir.path)) << host.errors();
  SocketClient client;
  ASSERT_TRUE(client.connect(host.socket_path));
  auto started = std::chrono::steady_clock::now();
  host.send("play " + dir.path + "/minute.wav");
  // ReadUntilStop gives up after 60 s, so the run must deliver the minute of audio in less than
  // about a minute. The exact time is only printed.
  std::vector<unsigned char> audio = ReadUntilStop(client, samples.size());
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_GE(audio.size(), samples.size());
  EXPECT_TRUE(std::equal(samples.begin(), samples.end(), audio.begin()));
  std::printf("60 s of audio through the socket on the simulated clock: %.3f s\n",
              std::chrono::duration<double>(took).count());
  client.close();
  EXPECT_EQ(host.quit(), 0) << host.errors();
}

TEST(DriverHost, RawAudioFromAFifoIsPacedByTheClock) {
  TempDir dir;
  std::string fifo = dir.path + "/audio.fifo";
  // The FIFO must exist before the host starts, since its path is passed on the command line.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  HostProcess host;
  ASSERT_TRUE(host.start({"--strict", "--stop-at-eof", "--simulated-clock", "--raw", fifo}, dir.path)) << host.errors();
  SocketClient client;
  ASSERT_TRUE(client.connect(host.socket_path));
  // Five seconds of stereo 16-bit audio at 44100 * 4 = 176400 bytes a second.
  std::vector<unsigned char> data(5 * 176400);
  // i * 31 alone repeats every 256 bytes. Adding i >> 9 changes the pattern every 512 bytes, so a
  // block that is dropped or moved does not match by chance. Byte 0 is 0 and byte 1 is 31.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 31 + (i >> 9));
  // Opening a FIFO for writing blocks until a reader opens it, and writing blocks while the pipe
  // is full. On its own thread the producer can wait while the test goes on reading.
  std::thread producer([&] {
    int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    for (std::size_t off = 0; off < data.size();) {
      // A write may take fewer bytes than offered, so the offset moves by what was accepted. Once
      // all is written the descriptor is closed, and the host sees end of file.
      ssize_t n = ::write(fd, data.data() + off, std::min<std::size_t>(4096, data.size() - off));
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
    ::close(fd);
  });
  std::vector<unsigned char> audio = ReadUntilStop(client, data.size());
  // The thread uses data and fifo by reference, so it has to finish before they go out of scope.
  producer.join();
  // The producer may start after the stream: silence comes first, then the data whole.
  auto first = std::find_if(audio.begin(), audio.end(), [](unsigned char b) { return b != 0; });
  // The first data byte is 0 and looks like silence, so the search finds the second. Rounding down
  // to a 4-byte frame recovers the start: 8001 becomes 8000.
  std::size_t start = static_cast<std::size_t>(first - audio.begin()) & ~std::size_t{3};
  ASSERT_GE(audio.size() - start, data.size() - 4);
  EXPECT_TRUE(std::equal(data.begin() + 4, data.end(), audio.begin() + static_cast<long>(start) + 4));
  client.close();
  EXPECT_EQ(host.quit(), 0) << host.errors();
}

TEST(DriverHost, AdminChangesArriveAsControlEventsAndPushesReachWindows) {
  TempDir dir;
  HostProcess host;
  ASSERT_TRUE(host.start({"--strict"}, dir.path)) << host.errors();
  SocketClient events;
  ASSERT_TRUE(events.connect(host.socket_path));
  struct Case {
    std::string command;
    std::uint32_t type;
    std::int32_t value;
  };
  // One row for each command, with the event type and signed value it must produce. The rows run
  // in order on one host, so "mute 0" follows "mute 1" and is a real change.
  const Case cases[] = {{"volume -3000", CORVANE_EVENT_VOLUME_CHANGED, -3000},
                        {"volume-pct 50", CORVANE_EVENT_VOLUME_CHANGED, -4800},
                        {"mute 1", CORVANE_EVENT_MUTE_CHANGED, 1},
                        {"mute 0", CORVANE_EVENT_MUTE_CHANGED, 0}};
  for (const auto& c : cases) {
    // The read is sent before the command, so it is normally waiting when the change happens. Id 1
    // can be used again because each round takes its reply before the next begins.
    ASSERT_TRUE(events.send_ioctl(1, IOCTL_CORVANE_GET_CONTROL_EVENT, nullptr, 0, 24));
    host.send(c.command);
    auto reply = events.receive(5s);
    ASSERT_TRUE(reply) << c.command;
    ASSERT_EQ(reply->data.size(), 24u);
    ControlEvent e;
    std::memcpy(&e, reply->data.data(), 24);
    EXPECT_EQ(e.type, c.type) << c.command;
    // The value travels as an unsigned field, so -3000 arrives as 0xFFFFF448 and must be cast back
    // to compare.
    EXPECT_EQ(static_cast<std::int32_t>(e.value), c.value) << c.command;
  }
  // The program pushes a speaker's volume; Windows hears of it, the program does not.
  SocketClient pusher;
  ASSERT_TRUE(pusher.connect(host.socket_path));
  PushVolumeRequest push{-2400, 0};
  auto pushed = pusher.call(IOCTL_CORVANE_PUSH_VOLUME, &push, sizeof push, 0);
  ASSERT_TRUE(pushed);
  EXPECT_EQ(pushed->status, 0);
  EXPECT_TRUE(host.wait_line("event pushed-volume -2400 mute 0", 5s));
  // A waiting request is cancelled on request and on close.
  ASSERT_TRUE(events.send_ioctl(7, IOCTL_CORVANE_GET_CONTROL_EVENT, nullptr, 0, 24));
  // Request 7 staying unanswered shows two things: it is really waiting, and the volume pushed
  // above raised no control event for the program.
  EXPECT_FALSE(events.receive(100ms));
  ASSERT_TRUE(events.send_cancel(7));
  std::uint32_t id = 0;
  auto cancelled = events.receive(5s, &id);
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(id, 7u);
  // A cancelled request is still answered, under its own id, with STATUS_CANCELLED and its Win32
  // counterpart 995, ERROR_OPERATION_ABORTED.
  EXPECT_EQ(static_cast<std::uint32_t>(cancelled->status), 0xC0000120u);
  EXPECT_EQ(cancelled->win32_error, 995u);
  // Left waiting on purpose: closing the connection has to cancel it, which the strict quit below
  // then checks.
  ASSERT_TRUE(events.send_ioctl(8, IOCTL_CORVANE_GET_CONTROL_EVENT, nullptr, 0, 24));
  events.close();
  pusher.close();
  EXPECT_EQ(host.quit(), 0) << host.errors();  // --strict: nothing left waiting
}

TEST(DriverHost, ErrorsOfTheWireAndTheDriver) {
  TempDir dir;
  HostProcess host;
  ASSERT_TRUE(host.start({"--strict"}, dir.path)) << host.errors();
  SocketClient client;
  ASSERT_TRUE(client.connect(host.socket_path));
  // The version reply needs 8 bytes. With room for only 4 the request fails and returns no part of
  // it.
  auto small = client.call(IOCTL_CORVANE_GET_VERSION, nullptr, 0, 4);
  ASSERT_TRUE(small);
  EXPECT_EQ(small->win32_error, 122u);  // ERROR_INSUFFICIENT_BUFFER
  EXPECT_TRUE(small->data.empty());
  auto unknown = client.call(0x226014, nullptr, 0, 8);
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->win32_error, 1u);  // ERROR_INVALID_FUNCTION
  // A malformed message ends that connection only.
  SocketClient bad;
  ASSERT_TRUE(bad.connect(host.socket_path));
  DriverRequestHeader header{0x12345678, 1, 1, 1, IOCTL_CORVANE_GET_VERSION, 0, 8};
  // The request asks for 1 << 20 = 1048576 output bytes. No answer may follow on this connection,
  // not even an error reply.
  ASSERT_TRUE(bad.send_ioctl(1, IOCTL_CORVANE_GET_VERSION, nullptr, 0, 1 << 20));  // output too large
  EXPECT_FALSE(bad.receive(2s));
  (void)header;
  // The first client's connection must be unaffected by what happened to the other one.
  auto still = client.call(IOCTL_CORVANE_GET_VERSION, nullptr, 0, 8);
  ASSERT_TRUE(still);
  EXPECT_EQ(still->status, 0);
  EXPECT_EQ(host.quit(), 0) << host.errors();
}

// Reads one line from a stream socket.
std::string ReadLine(int fd) {
  // Reads byte by byte so that nothing after the newline is taken, which leaves the next line
  // whole for the next call. On end of file, an error or 5 s of silence it returns what it has,
  // possibly an empty string.
  std::string line;
  char c;
  pollfd p{fd, POLLIN, 0};
  while (::poll(&p, 1, 5000) > 0 && ::read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

TEST(DriverHost, AdminSocketAddsAndRemovesDevices) {
  TempDir dir;
  HostProcess host;
  std::string admin_path = dir.path + "/admin.sock";
  ASSERT_TRUE(host.start({"--strict", "--admin-socket", admin_path}, dir.path)) << host.errors();
  int admin = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The structure is zeroed and the last byte is never written, so the path stays terminated even
  // if it is cut short.
  std::strncpy(address.sun_path, admin_path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::connect(admin, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // A failed ASSERT inside the lambda leaves only the lambda, so the test itself carries on to its
  // next check.
  auto command = [&](const std::string& line) {
    std::string text = line + "\n";
    ASSERT_EQ(::write(admin, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  };
  command("stats");
  EXPECT_EQ(ReadLine(admin), "stats packets 0 underruns 0 late 0 overruns 0");
  SocketClient client;
  ASSERT_TRUE(client.connect(host.socket_path));
  ASSERT_TRUE(client.send_ioctl(1, IOCTL_CORVANE_GET_CONTROL_EVENT, nullptr, 0, 24));
  // Confirms that the request is really waiting, so the reply that follows can only come from the
  // removal.
  EXPECT_FALSE(client.receive(100ms));
  // The only device goes: its waiting event read ends, and the driver is not ready.
  command("remove-device");
  auto ended = client.receive(5s);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->win32_error, 995u);
  // The connection survives the removal of the device. New requests on it are answered with an
  // error instead of being dropped.
  auto not_ready = client.call(IOCTL_CORVANE_GET_VERSION, nullptr, 0, 8);
  ASSERT_TRUE(not_ready);
  EXPECT_EQ(not_ready->win32_error, 21u);  // ERROR_NOT_READY
  command("add-device");
  std::optional<Reply> version;
  // The test reads no confirmation for add-device, so it asks for the version until the driver
  // answers, pausing 20 ms each time, about 1 s in all.
  for (int i = 0; i < 50; ++i) {
    version = client.call(IOCTL_CORVANE_GET_VERSION, nullptr, 0, 8);
    if (version && version->status == 0) break;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(version);
  EXPECT_EQ(version->status, 0);
  command("bogus");
  // This is the next unread line on the admin socket, so remove-device and add-device must have
  // written nothing there when they succeeded.
  EXPECT_EQ(ReadLine(admin), "error unknown command: bogus");
  ::close(admin);
  client.close();
  EXPECT_EQ(host.quit(), 0) << host.errors();
}

TEST(DriverHost, RefusesWavFilesTheDriverCannotPlay) {
  TempDir dir;
  write_wav(dir.path + "/hifi.wav", 2, 48000, 100);
  HostProcess host;
  // A file given with --render is checked during start-up, so a 48000 Hz file makes the host fail
  // to start instead of being refused later.
  EXPECT_FALSE(host.start({"--render", dir.path + "/hifi.wav"}, dir.path));
  EXPECT_NE(host.errors().find("unsupported WAV format (48000 Hz, 16 bits, 2 channels)"), std::string::npos);
}

// A stall holds up the clock's timer thread, not the host: quit and SIGTERM still end it
// at once, and a stall beyond the bound is refused.
TEST(DriverHost, QuitAndSigtermEndAStall) {
  struct Case {
    const char* stall;
    bool by_signal;
  };
  // 60000 is the bound itself and is accepted. The larger value and -1 are refused, and quitting
  // must work just as well after a refusal.
  for (const Case& c : {Case{"stall 999999999", false}, Case{"stall 999999999", true}, Case{"stall -1", false},
                        Case{"stall 60000", true}}) {
    SCOPED_TRACE(c.stall);
    TempDir dir;
    HostProcess host;
    ASSERT_TRUE(host.start({"--strict"}, dir.path)) << host.errors();
    host.send(c.stall);
    if (std::string(c.stall) != "stall 60000") {
      auto refused = host.wait_line("error", 5s);
      ASSERT_TRUE(refused);
      EXPECT_EQ(*refused, "error usage: stall 0..60000 (milliseconds)");
    }
    host.send("stats");  // still reading commands
    // In the accepted case a 60 s stall is under way, so an answer within 5 s shows that commands
    // are not read on the stalled thread.
    ASSERT_TRUE(host.wait_line("stats", 5s));
    auto asked = std::chrono::steady_clock::now();
    if (c.by_signal) {
      host.signal(SIGTERM);
    } else {
      host.send("quit");
    }
    // A host ended by SIGTERM must still shut down in order and exit with 0, not die from the
    // signal.
    EXPECT_EQ(host.wait(5s), 0) << host.errors();
    // The wait above allows 5 s so that a slow exit is still collected. This tighter limit is the
    // real requirement, far below the 60 s stall.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
  }
}

TEST(DriverHost, AnOverlongAdminLineIsRefusedAndTheNextOneRuns) {
  TempDir dir;
  HostProcess host;
  ASSERT_TRUE(host.start({"--strict"}, dir.path)) << host.errors();
  // Seven characters and 10240 digits make 10247 bytes, well over the limit of 4096.
  host.send("volume " + std::string(10 * 1024, '1'));
  auto refused = host.wait_line("error", 5s);
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused, "error line too long (over 4096 bytes); ignored");
  // The rest of the long line has to be dropped up to its newline, or its tail would be joined to
  // this command or run as one of its own.
  host.send("stats");
  EXPECT_TRUE(host.wait_line("stats packets", 5s));
  EXPECT_EQ(host.quit(), 0) << host.errors();
}

// A WAV file that holds no audio at all still ends its stream.
TEST(DriverHost, StopAtEofStopsOnEmptyData) {
  TempDir dir;
  write_wav(dir.path + "/empty.wav", 2, 44100, 0);
  HostProcess host;
  ASSERT_TRUE(host.start({"--strict", "--stop-at-eof"}, dir.path)) << host.errors();
  host.send("play " + dir.path + "/empty.wav");
  // With zero frames no audio is ever delivered, so the end has to be noticed from the empty data
  // itself.
  EXPECT_TRUE(host.wait_line("event eof", 5s));
  EXPECT_EQ(host.quit(), 0) << host.errors();
}

// Metadata chunks before the audio are skipped however many there are.
TEST(DriverHost, PlaysAWavWithManyChunksBeforeItsAudio) {
  TempDir dir;
  const std::string plain = dir.path + "/plain.wav";
  write_wav(plain, 2, 44100, 4410);
  std::ifstream in(plain, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // RIFF header (12 bytes) and "fmt " chunk (8 + 16), then 100 small "LIST" chunks.
  std::string chunks;
  // Each chunk is a 4-byte id, the size 3 in little-endian form, three data bytes and one pad
  // byte, since RIFF chunks start at even offsets. The length 12 is given because the text
  // contains zero bytes that would end it early.
  for (int i = 0; i < 100; ++i) chunks += std::string("LIST\x03\0\0\0abc\0", 12);
  // Offset 36 = 12 + 8 + 16 is where the "data" chunk begins, so the new chunks land between the
  // format and the audio.
  bytes.insert(36, chunks);
  // The RIFF size counts everything after its first 8 bytes, so the 1200 inserted bytes have to be
  // included.
  const std::uint32_t riff = static_cast<std::uint32_t>(bytes.size() - 8);
  std::memcpy(bytes.data() + 4, &riff, 4);
  const std::string many = dir.path + "/many.wav";
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the host opens it.
  std::ofstream(many, std::ios::binary) << bytes;
  HostProcess host;
  ASSERT_TRUE(host.start({"--strict", "--stop-at-eof", "--render", many}, dir.path)) << host.errors();
  // The end is reached only after the host has found the audio behind all 100 chunks and played
  // its 4410 frames, a tenth of a second.
  EXPECT_TRUE(host.wait_line("event eof", 10s)) << host.errors();
  EXPECT_EQ(host.quit(), 0) << host.errors();
}

}  // namespace
