#include "app/endpoint_name.hpp"

#include <algorithm>

#include "app/cli.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/thread.hpp"
#include "platform/pulse_sinks.hpp"

namespace corvane {
namespace {

const log::Target kLog{"corvane::endpoint_name"};

// Connecting, listing, loading the command interface, the change and the read-back
// together; a local audio server answers each in milliseconds.
constexpr std::chrono::seconds kRenameBudget{5};

// The name a speaker gives itself, fit for a sink's description.
std::string safe_speaker_name(std::string_view name) {
  const std::string text = utf8_lossy(name);
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7f) continue;
    // U+0080..U+009F, the C1 controls, are C2 80..C2 9F in UTF-8.
    if (byte == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      ++i;
      continue;
    }
    out += text[i];
  }
  if (out.size() > kMaxEndpointSpeakerBytes) {
    std::size_t length = kMaxEndpointSpeakerBytes;
    while (length > 0 && (static_cast<unsigned char>(out[length]) & 0xc0) == 0x80) --length;
    out.resize(length);
  }
  return out;
}

bool names_product(const pulse::SinkNames& sink) {
  const auto holds = [](const std::optional<std::string>& text) {
    return text && text->find(kProductName) != std::string::npos;
  };
  return sink.name.find(kProductName) != std::string::npos || holds(sink.description) || holds(sink.product_name);
}

std::string quoted_or_none(const std::optional<std::string>& text) { return text ? debug_quote(*text) : "(none)"; }

}  // namespace

std::string endpoint_name_for(std::optional<std::string_view> speaker) {
  if (!speaker) return std::string(kProductName);
  return fmt::format("{} → {}", kProductName, safe_speaker_name(*speaker));
}

Result<void> rename_endpoint_blocking(const std::string& new_name) {
  auto server = pulse::SinkNaming::open(kRenameBudget);
  if (!server) return std::unexpected(std::move(server.error()));
  auto sinks = (*server)->sinks();
  if (!sinks) return std::unexpected(std::move(sinks.error()));
  // The driver host's sink is the one named exactly so; it may sit behind another sink
  // whose description names the product (the host's own silent level sink), so it is
  // looked for first. Else the first that holds the product name anywhere: the product
  // name stays in every name given here, so later renames find the sink again.
  auto found = std::ranges::find(*sinks, std::string_view(kProductName), &pulse::SinkNames::name);
  if (found == sinks->end()) found = std::ranges::find_if(*sinks, names_product);
  if (found == sinks->end()) {
    return fail("no {} sink found on the audio server (is corvane-driver-host --pulse running?)", kProductName);
  }
  kLog.debug("matched endpoint {} (product={}, description={})", debug_quote(found->name),
             quoted_or_none(found->product_name), quoted_or_none(found->description));
  if (auto set = (*server)->set_description(found->index, new_name); !set) {
    return std::unexpected(std::move(set.error()).context(fmt::format("renaming the sink {}", debug_quote(found->name))));
  }

  std::optional<std::string> kept;
  if (auto again = (*server)->sinks()) {
    const auto same = std::ranges::find(*again, found->index, &pulse::SinkNames::index);
    if (same != again->end()) kept = same->description;
  }
  if (!kept) {
    kLog.warn("endpoint renamed but the name could not be read back");
  } else if (*kept == new_name) {
    kLog.info("audio sink renamed to {}", debug_quote(new_name));
  } else {
    kLog.warn("endpoint rename did not stick: asked for {}, the audio server kept {}", debug_quote(new_name),
              debug_quote(*kept));
  }
  return {};
}

EndpointRenamer::EndpointRenamer(Rename rename) : rename_(std::move(rename)) {}

EndpointRenamer::~EndpointRenamer() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void EndpointRenamer::rename(std::optional<std::string_view> speaker) {
  std::string name = endpoint_name_for(speaker);
  {
    std::lock_guard lock(mutex_);
    if (stop_) return;
    if (!thread_.joinable()) {
      // Without a thread to give the rename is left out; it is cosmetic.
      auto started = spawn_thread("corvane-rename-endpoint", [this] { run(); });
      if (!started) return;
      thread_ = std::move(*started);
    }
    wanted_ = std::move(name);
  }
  changed_.notify_all();
}

bool EndpointRenamer::wait_idle(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return !busy_ && !wanted_; });
}

void EndpointRenamer::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return stop_ || wanted_; });
    if (stop_) return;
    const std::string name = std::move(*std::exchange(wanted_, std::nullopt));
    busy_ = true;
    lock.unlock();
    if (auto renamed = rename_(name); !renamed) kLog.warn("could not rename the audio sink (cosmetic): {:#}", renamed.error());
    lock.lock();
    busy_ = false;
    changed_.notify_all();
  }
}

}  // namespace corvane
