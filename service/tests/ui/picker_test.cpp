// The console picker: the speaker listing of --list-speakers (renderers first, then the
// other rows, numbered on), and the numbered prompt fed through a pipe: answers, the
// invalid-choice text, refresh, skip, the empty list, read errors and names with control
// characters.
#include "ui/picker.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "base/text.hpp"
#include "support/log_capture.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;

TEST(Picker, ListingNumbersRenderersThenReceivers) {
  EXPECT_EQ(picker::format_speakers({}, {}), "(no speakers discovered yet)\n");
  Renderer renderer;
  renderer.friendly_name = "Lab Renderer";
  renderer.ip = boost::asio::ip::make_address("10.77.0.31");
  SpeakerEntry receiver{"airplay:AA", "Lab AirPlay 1 (AirPlay)", "10.77.0.21", std::nullopt, false};
  EXPECT_EQ(picker::format_speakers({renderer}, {receiver}),
            "\nDiscovered speakers:\n  [1]  Lab Renderer  (10.77.0.31)\n  [2]  Lab AirPlay 1 (AirPlay)  (10.77.0.21)\n\n");
  EXPECT_EQ(picker::format_speakers({}, {receiver}),
            "\nDiscovered speakers:\n  [1]  Lab AirPlay 1 (AirPlay)  (10.77.0.21)\n\n");
  EXPECT_EQ(picker::format_speakers({renderer}), "\nDiscovered speakers:\n  [1]  Lab Renderer  (10.77.0.31)\n\n");
}

Renderer named(const std::string& name, const char* ip) {
  Renderer renderer;
  renderer.friendly_name = name;
  renderer.ip = boost::asio::ip::make_address(ip);
  return renderer;
}

const std::string kListing = "\nDiscovered speakers:\n  [1]  Kitchen  (10.0.0.1)\n  [2]  Office  (10.0.0.2)\n\n";
const std::string kPrompt = "Pick a speaker [1-2] (Enter=first, r=refresh, q=skip): ";
const std::string kNoneYet = "(no speakers discovered yet)\nNo speakers discovered yet. [r]etry / [q]uit: ";

// One run of the prompt: `input` arrives on a pipe that then closes; `rounds` are the lists
// that the successive rounds see (the last one repeats).
struct PromptRun {
  Result<std::optional<Renderer>> result;
  std::string out;
  int rounds = 0;
};
PromptRun run_prompt(const std::string& input, std::vector<std::vector<Renderer>> rounds,
               const std::atomic<bool>* cancel = nullptr, bool close_input = true) {
  int pipe_fds[2];
  EXPECT_EQ(::pipe(pipe_fds), 0);
  EXPECT_EQ(::write(pipe_fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  if (close_input) ::close(pipe_fds[1]);
  std::FILE* out = std::tmpfile();
  PromptRun run;
  run.result = picker::prompt(pipe_fds[0], out, [&] {
    const auto& list = rounds[std::min<std::size_t>(run.rounds, rounds.size() - 1)];
    ++run.rounds;
    return list;
  }, cancel);
  std::rewind(out);
  for (int c; (c = std::fgetc(out)) != EOF;) run.out += static_cast<char>(c);
  std::fclose(out);
  ::close(pipe_fds[0]);
  if (!close_input) ::close(pipe_fds[1]);
  return run;
}

std::string chosen_name(const PromptRun& run) {
  if (!run.result) return "error: " + run.result.error().chain();
  return *run.result ? (*run.result)->friendly_name : "(nothing)";
}

TEST(Picker, PromptAnswers) {
  const std::vector<Renderer> two{named("Kitchen", "10.0.0.1"), named("Office", "10.0.0.2")};
  const std::string invalid_three = "'3' isn't a valid choice; try again.\n";
  struct Case {
    std::string input;
    std::string chosen;
    std::string out;
  };
  const Case cases[] = {
      {"2\n", "Office", kListing + kPrompt},
      {"+2\n", "Office", kListing + kPrompt},
      {" 2 \r\n", "Office", kListing + kPrompt},
      {"1", "Kitchen", kListing + kPrompt},  // the last line may lack its newline
      {"q\n", "(nothing)", kListing + kPrompt},
      {"Q\n", "(nothing)", kListing + kPrompt},
      {"QUIT\n", "(nothing)", kListing + kPrompt},
      {"", "(nothing)", kListing + kPrompt},  // end of input
      {"3\n2\n", "Office", kListing + kPrompt + invalid_three + kListing + kPrompt},
      {"R\n2\n", "Office", kListing + kPrompt + kListing + kPrompt},
      {"REFRESH\n1\n", "Kitchen", kListing + kPrompt + kListing + kPrompt},
      {"0\n+\n-1\n18446744073709551617\nkitchen\n2\n", "Office",
       kListing + kPrompt + "'0' isn't a valid choice; try again.\n" + kListing + kPrompt +
           "'+' isn't a valid choice; try again.\n" + kListing + kPrompt + "'-1' isn't a valid choice; try again.\n" +
           kListing + kPrompt + "'18446744073709551617' isn't a valid choice; try again.\n" + kListing + kPrompt +
           "'kitchen' isn't a valid choice; try again.\n" + kListing + kPrompt},
      // Typed control characters are not written back to the terminal as they are.
      {"\x1b[A\n1\n", "Kitchen", kListing + kPrompt + "'\\u{1b}[A' isn't a valid choice; try again.\n" + kListing + kPrompt},
      {"\xff\xfe\n", "error: reading standard input: stream did not contain valid UTF-8", kListing + kPrompt},
  };
  for (const Case& c : cases) {
    const PromptRun run = run_prompt(c.input, {two});
    EXPECT_EQ(chosen_name(run), c.chosen) << debug_quote(c.input);
    EXPECT_EQ(run.out, c.out) << debug_quote(c.input);
  }
  // A line far longer than any answer, in several reads: refused as one answer, and the
  // next line is read as the next answer.
  const PromptRun run = run_prompt(std::string(20000, '7') + "\n2\n", {two});
  EXPECT_EQ(chosen_name(run), "Office");
  EXPECT_EQ(run.rounds, 2);
  EXPECT_LT(run.out.size(), 2 * kListing.size() + 2 * kPrompt.size() + 200);
}

TEST(Picker, EnterTakesTheFirstAndSaysSo) {
  test::LogCapture log;
  const PromptRun run = run_prompt("\n", {{named("Kitchen", "10.0.0.1"), named("Office", "10.0.0.2")}});
  EXPECT_EQ(chosen_name(run), "Kitchen");
  EXPECT_EQ(log.count("INFO  corvane::picker] no choice given; using first speaker"), 1) << log.text();
}

TEST(Picker, NoSpeakersPrompt) {
  const std::vector<Renderer> none;
  const std::vector<Renderer> one{named("Kitchen", "10.0.0.1")};
  const std::string listing_one = "\nDiscovered speakers:\n  [1]  Kitchen  (10.0.0.1)\n\n";
  const std::string prompt_one = "Pick a speaker [1-1] (Enter=first, r=refresh, q=skip): ";
  // An empty answer gives up; r (or anything but q) waits again.
  PromptRun run = run_prompt("\n", {none});
  EXPECT_EQ(chosen_name(run), "(nothing)");
  EXPECT_EQ(run.out, kNoneYet);
  run = run_prompt("r\n1\n", {none, one});
  EXPECT_EQ(chosen_name(run), "Kitchen");
  EXPECT_EQ(run.out, kNoneYet + listing_one + prompt_one);
  EXPECT_EQ(run.rounds, 2);
  run = run_prompt("again\nQuit\n", {none});
  EXPECT_EQ(chosen_name(run), "(nothing)");
  EXPECT_EQ(run.out, kNoneYet + kNoneYet);
  run = run_prompt("", {none});
  EXPECT_EQ(chosen_name(run), "(nothing)");
}

TEST(Picker, ReadErrorEndsThePicker) {
  // A directory cannot be read: the error a terminal that went away would give.
  const int directory = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(directory, 0);
  std::FILE* out = std::tmpfile();
  auto result = picker::prompt(directory, out, [] { return std::vector<Renderer>{named("Kitchen", "10.0.0.1")}; });
  std::fclose(out);
  ::close(directory);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().chain(), "reading standard input: Is a directory");
}

TEST(Picker, NamesWithControlCharactersPrintEscaped) {
  const PromptRun run = run_prompt("1\n", {{named("Evil\x1b[2J\x1b]0;owned\x07", "10.0.0.9")}});
  EXPECT_EQ(run.out.find('\x1b'), std::string::npos);
  EXPECT_NE(run.out.find("  [1]  Evil\\u{1b}[2J\\u{1b}]0;owned\\u{7}  (10.0.0.9)\n"), std::string::npos) << run.out;
  // What is chosen keeps its real name: the controller and the settings get it unchanged.
  EXPECT_EQ(chosen_name(run), "Evil\x1b[2J\x1b]0;owned\x07");
}

TEST(Picker, CancelEndsAWaitingPrompt) {
  std::atomic<bool> cancel{false};
  std::thread later([&] {
    std::this_thread::sleep_for(300ms);
    cancel.store(true);
  });
  // The input stays open with nothing in it, as a terminal nobody types at.
  const PromptRun run = run_prompt("", {{named("Kitchen", "10.0.0.1")}}, &cancel, false);
  later.join();
  EXPECT_EQ(chosen_name(run), "(nothing)");
}

}  // namespace
}  // namespace corvane
