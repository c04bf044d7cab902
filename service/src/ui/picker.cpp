/*
 * Chooses a speaker, by asking on the terminal or without asking. choose waits for discovery, then
 * goes by a query, by the prompt or by the first entry. prompt loops over rounds: it fetches the
 * renderers, prints them numbered, reads one line through LineReader and acts on it. Failures come
 * back as errors, while an empty optional means that nothing was chosen. wait_for_airplay is a
 * separate polling search among AirPlay devices.
 */
#include "ui/picker.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <thread>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/text.hpp"

namespace corvane::picker {
namespace {

const log::Target kLog{"corvane::picker"};

constexpr std::chrono::milliseconds kSpeakerWait{5000};
constexpr std::chrono::milliseconds kPollPeriod{200};

// Names come from the network: shown with control characters escaped and capped.
std::string shown_name(const Renderer& renderer) { return sanitize_for_log(renderer.display_name(), 120); }

// How often a waiting read looks at the cancel flag.
constexpr int kCancelPollMs = 200;
// An answer is a number or a word; what goes past this is read and dropped.
constexpr std::size_t kMaxLine = 4096;

void write_out(std::FILE* out, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), out);
  // Prompts end without a newline, so unflushed they could stay in the buffer while the read waits
  // for an answer.
  std::fflush(out);
}

// Lines from a descriptor, one answer at a time: what a read brings past the first line
// (a pipe delivers several at once) waits for the next prompt.
class LineReader {
 public:
  // Both are borrowed: the descriptor is not closed here, and the flag, which may be null, must
  // outlive the reader.
  LineReader(int fd, const std::atomic<bool>* cancel) : fd_(fd), cancel_(cancel) {}

  // The next line without its newline; none at the end of input (or once cancelled). The
  // last line may lack its newline.
  Result<std::optional<std::string>> next() {
    for (;;) {
      // Buffered lines go first, without touching the descriptor: after one read of "2\nq\n" this
      // call gives "2" and the next gives "q", even if cancelled in between.
      if (const auto end = pending_.find('\n'); end != std::string::npos) {
        std::string line = pending_.substr(0, std::min(end, kMaxLine));
        pending_.erase(0, end + 1);
        dropping_ = false;
        return line;
      }
      // Bounds the memory an endless line can take. Five full reads of 1024 bytes without a
      // newline make 5120: the first 4096 go to kept_ and the rest is dropped.
      if (pending_.size() > kMaxLine) {
        if (!dropping_) kept_ = pending_.substr(0, kMaxLine);
        dropping_ = true;
        pending_.clear();
      }
      if (eof_) {
        // Nothing left over means a real end. Otherwise the unfinished last line is returned once,
        // cut to kept_ if it was over-long.
        if (pending_.empty() && !dropping_) return std::optional<std::string>();
        std::string line = dropping_ ? kept_ : std::move(pending_);
        pending_.clear();
        dropping_ = false;
        return line;
      }
      if (cancel_ && cancel_->load()) return std::optional<std::string>();
      pollfd ready{fd_, POLLIN, 0};
      // Without a flag there is nothing to look at, so the poll waits without limit.
      const int polled = ::poll(&ready, 1, cancel_ ? kCancelPollMs : -1);
      if (polled < 0 && errno != EINTR) return std::unexpected(errno_error("reading standard input"));
      // A timeout or a signal goes back to the top, where the cancel flag is read again.
      if (polled <= 0) continue;
      char buffer[1024];
      const ssize_t got = ::read(fd_, buffer, sizeof buffer);
      if (got < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return std::unexpected(errno_error("reading standard input"));
      }
      if (got == 0) {
        eof_ = true;
      } else if (dropping_) {
        // Still inside an over-long line: keep only what follows its end.
        const std::string_view chunk(buffer, static_cast<std::size_t>(got));
        if (const auto end = chunk.find('\n'); end != std::string_view::npos) {
          // The cut line goes back in front with a newline, so the top of the loop returns it like
          // any other and what followed stays for the next call.
          pending_ = kept_ + "\n" + std::string(chunk.substr(end + 1));
          dropping_ = false;
        }
      } else {
        pending_.append(buffer, static_cast<std::size_t>(got));
      }
    }
  }

 private:
  int fd_;
  const std::atomic<bool>* cancel_;
  // Bytes read but not yet returned; may hold several lines.
  std::string pending_;
  // The start of an over-long line, valid while dropping_ is set.
  std::string kept_;
  bool dropping_ = false;
  // Never cleared: once the buffer is empty, further calls give none without reading.
  bool eof_ = false;
};

// One answer, trimmed of white space; none at the end of input. Input that is not UTF-8
// ends the picker as a failed read does.
Result<std::optional<std::string>> read_answer(LineReader& reader) {
  auto line = reader.next();
  // A read error and the end of input both pass through unchanged.
  if (!line || !*line) return line;
  if (!is_valid_utf8(**line)) return fail("reading standard input: stream did not contain valid UTF-8");
  return std::optional<std::string>(std::string(trim_unicode(**line)));
}

// The 1-based choice an answer names ("2", "+2"), when it is one of the `count`.
std::optional<std::size_t> chosen_number(std::string_view answer, std::size_t count) {
  const auto number = parse_plus_decimal<std::uint64_t>(answer);
  // With three speakers, "0" and "4" give none, so the caller may subtract one and index without
  // another check.
  if (!number || *number < 1 || *number > count) return std::nullopt;
  return static_cast<std::size_t>(*number);
}

}  // namespace

// Returns as soon as one renderer is known, not when discovery is complete. The list is read
// afresh at the end and is empty if the limit passed; the last sleep can overrun the limit by up
// to one period.
std::vector<Renderer> wait_for_speakers(const RendererList& list, std::chrono::milliseconds limit) {
  const auto start = std::chrono::steady_clock::now();
  while (list.snapshot().empty() && std::chrono::steady_clock::now() - start < limit) {
    std::this_thread::sleep_for(kPollPeriod);
  }
  return list.snapshot();
}

std::string format_speakers(const std::vector<Renderer>& renderers) { return format_speakers(renderers, {}); }

// The numbering runs on from `renderers` into `others`: after two renderers the first other row is
// [3].
std::string format_speakers(const std::vector<Renderer>& renderers, const std::vector<SpeakerEntry>& others) {
  if (renderers.empty() && others.empty()) return "(no speakers discovered yet)\n";
  std::string out = "\nDiscovered speakers:\n";
  std::size_t number = 0;
  for (const Renderer& renderer : renderers) {
    out += fmt::format("  [{}]  {}  ({})\n", ++number, shown_name(renderer), renderer.ip.to_string());
  }
  for (const SpeakerEntry& row : others) out += fmt::format("  [{}]  {}  ({})\n", ++number, row.label, row.ip);
  out += "\n";
  return out;
}

std::size_t print_speakers(const std::vector<Renderer>& renderers) {
  const std::string text = format_speakers(renderers);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  return renderers.size();
}

// Names as they are, unescaped; choose escapes them before putting them in its message.
std::vector<std::string> speaker_names(const std::vector<Renderer>& renderers) {
  std::vector<std::string> names;
  for (const auto& renderer : renderers) names.push_back(renderer.display_name());
  return names;
}

Result<std::optional<Renderer>> prompt(int in_fd, std::FILE* out, const std::function<std::vector<Renderer>()>& round,
                                       const std::atomic<bool>* cancel) {
  LineReader reader(in_fd, cancel);
  for (;;) {
    // The numbers shown hold for this round's copy alone, so the answer is looked up in the same
    // vector.
    const std::vector<Renderer> renderers = round();
    write_out(out, format_speakers(renderers));
    if (renderers.empty()) {
      write_out(out, "No speakers discovered yet. [r]etry / [q]uit: ");
      auto answer = read_answer(reader);
      if (!answer) return std::unexpected(std::move(answer.error()));
      // With nothing to pick, Enter leaves as q does; any answer other than q or quit tries again.
      if (!*answer || (*answer)->empty()) return std::optional<Renderer>();
      const std::string lowered = ascii_lower(**answer);
      if (lowered == "q" || lowered == "quit") return std::optional<Renderer>();
      continue;
    }
    write_out(out, fmt::format("Pick a speaker [1-{}] (Enter=first, r=refresh, q=skip): ", renderers.size()));
    auto answer = read_answer(reader);
    if (!answer) return std::unexpected(std::move(answer.error()));
    if (!*answer) return std::optional<Renderer>();
    const std::string& text = **answer;
    if (text.empty()) {
      kLog.info("no choice given; using first speaker");
      return std::optional<Renderer>(renderers.front());
    }
    const std::string lowered = ascii_lower(text);
    if (lowered == "q" || lowered == "quit") return std::optional<Renderer>();
    if (lowered == "r" || lowered == "refresh") continue;
    if (const auto number = chosen_number(text, renderers.size())) {
      // The list is numbered from 1, so "2" takes renderers[1].
      return std::optional<Renderer>(renderers[*number - 1]);
    }
    write_out(out, fmt::format("'{}' isn't a valid choice; try again.\n", sanitize_for_log(text, 120)));
  }
}

Result<std::optional<Renderer>> interactive(const RendererList& list, const std::atomic<bool>* cancel) {
  // Each round, a refresh included, waits up to five seconds while no speaker is known.
  return prompt(STDIN_FILENO, stdout, [&list] { return wait_for_speakers(list, kSpeakerWait); }, cancel);
}

Result<std::optional<Renderer>> choose(const RendererList& list, const std::optional<std::string>& query,
                                       bool interactive_wanted, const std::atomic<bool>* cancel) {
  const std::vector<Renderer> renderers = wait_for_speakers(list, kSpeakerWait);
  // A query outranks the prompt: a match is returned without asking, and a miss is an error rather
  // than a fallback to the first speaker.
  if (query) {
    if (auto found = list.lookup(*query)) return found;
    std::string names;
    for (const auto& name : speaker_names(renderers)) {
      if (!names.empty()) names += ", ";
      names += debug_quote(sanitize_for_log(name, 120));
    }
    return fail("no speaker matched {}; discovered: [{}]", debug_quote(*query), names);
  }
  // Both ends must be terminals; with either one redirected, the first speaker is taken without a
  // question.
  if (interactive_wanted && ::isatty(STDIN_FILENO) == 1 && ::isatty(STDOUT_FILENO) == 1) {
    return interactive(list, cancel);
  }
  if (renderers.empty()) return std::optional<Renderer>();
  if (renderers.size() > 1) {
    kLog.warn("multiple speakers discovered; defaulting to first ({}). Use --player <name> to pick.",
              shown_name(renderers.front()));
  }
  return std::optional<Renderer>(renderers.front());
}

std::optional<airplay::AirplayDevice> wait_for_airplay(const airplay::AirplayDiscovery& discovery,
                                                       std::string_view query, std::chrono::milliseconds limit) {
  const std::string lowered = ascii_lower(query);
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    const std::vector<airplay::AirplayDevice> devices = discovery.list();
    // The address is compared over the whole list before any name, so a device whose name happens
    // to contain the query cannot win over the one at that address.
    for (const auto& device : devices) {
      if (device.address.to_string() == query) return device;
    }
    for (const auto& device : devices) {
      // Part of a name is enough, ignoring ASCII case: "kitchen" finds "Kitchen Speaker". The
      // first match in list order wins.
      if (ascii_lower(device.name).find(lowered) != std::string::npos) return device;
    }
    // Checked after the search, so even a limit of zero looks once.
    if (std::chrono::steady_clock::now() - start >= limit) return std::nullopt;
    std::this_thread::sleep_for(kPollPeriod);
  }
}

}  // namespace corvane::picker
