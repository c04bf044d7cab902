// Pool with tag accounting: each allocation carries a header and guard bytes behind it;
// freeing checks the guards and the tag and poisons the memory; tests can make chosen
// allocations fail.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "kernel/kx.h"

namespace {

constexpr std::uint64_t kMagic = 0x4C4F4F504B584B58ull;  // "XKXKPOOL"
constexpr std::size_t kGuard = 16;
constexpr unsigned char kGuardByte = 0xFD;
constexpr unsigned char kFreshByte = 0xCD;
constexpr unsigned char kPoisonByte = 0xDF;

// Sits directly in front of the caller's memory. On a 64-bit build the fields take 24 bytes and
// the alignment rounds them to 32, so a request for 100 bytes takes 32 + 100 + 16 = 148 from
// malloc.
struct alignas(16) Header {
  std::uint64_t magic;
  std::size_t bytes;
  ULONG tag;
  ULONG paged;
};

struct Failure {
  int skip;
  int count;
};

std::mutex g_mutex;
// Keyed by the pointer the caller holds, not by the start of the malloc block. A pointer counts as
// live only while it is in here.
std::map<void*, Header*> g_live;
std::map<ULONG, Failure> g_failures;

// Reads the low byte first, as KxMakeTag packs it; unprintable bytes show as '?'.
std::string tag_text(ULONG tag) {
  std::string text;
  for (int i = 0; i < 4; ++i) {
    char c = static_cast<char>((tag >> (8 * i)) & 0xFF);
    text += (c >= 32 && c < 127) ? c : '?';
  }
  return text;
}

// The caller holds g_mutex. With skip 2 and count 1 the first two calls for the tag pass, the
// third fails and later ones pass again, the spent entry staying in the map.
bool should_fail(ULONG tag) {
  auto it = g_failures.find(tag);
  if (it == g_failures.end()) return false;
  if (it->second.skip > 0) {
    --it->second.skip;
    return false;
  }
  if (it->second.count <= 0) return false;
  --it->second.count;
  return true;
}

void* allocate(bool paged, SIZE_T bytes, ULONG tag, bool zero) {
  // Both checks run before the lock is taken, and a handler that returns from the violation lets
  // the allocation go on.
  if (paged && KeGetCurrentIrql() > APC_LEVEL) KxViolation("paged pool allocated above APC_LEVEL");
  if (tag == 0) KxViolation("pool allocation without a tag");
  std::lock_guard lock(g_mutex);
  if (should_fail(tag)) return nullptr;
  auto* raw = static_cast<unsigned char*>(std::malloc(sizeof(Header) + bytes + kGuard));
  if (raw == nullptr) return nullptr;
  auto* header = reinterpret_cast<Header*>(raw);
  *header = Header{kMagic, bytes, tag, paged ? 1u : 0u};
  unsigned char* user = raw + sizeof(Header);
  std::memset(user, zero ? 0 : kFreshByte, bytes);
  std::memset(user + bytes, kGuardByte, kGuard);
  g_live[user] = header;
  return user;
}

void release(void* p, ULONG tag, bool check_tag) {
  if (p == nullptr) {
    KxViolation("ExFreePool of a null pointer");
    return;
  }
  Header* header;
  {
    std::lock_guard lock(g_mutex);
    // The header may be read only after this lookup: for a foreign or already freed pointer there
    // is no valid header to look at.
    auto it = g_live.find(p);
    if (it == g_live.end()) {
      KxFatal("ExFreePool of memory that is not a live pool allocation (double free?)");
    }
    header = it->second;
    g_live.erase(it);
  }
  if (header->magic != kMagic) KxFatal("pool header overwritten");
  // A wrong tag is a violation, so with a recording handler the memory is still freed; damaged
  // headers and guards are fatal.
  if (check_tag && header->tag != tag) {
    KxViolation("ExFreePoolWithTag: tag '" + tag_text(tag) + "' for an allocation tagged '" + tag_text(header->tag) + "'");
  }
  auto* user = static_cast<unsigned char*>(p);
  // For a 100-byte allocation this checks offsets 100 to 115.
  for (std::size_t i = 0; i < kGuard; ++i) {
    if (user[header->bytes + i] != kGuardByte) KxFatal("pool guard bytes overwritten behind a '" + tag_text(header->tag) + "' allocation");
  }
  std::memset(user, kPoisonByte, header->bytes);
  header->magic = 0;
  std::free(header);
}

}  // namespace

PVOID ExAllocatePool2(POOL_FLAGS flags, SIZE_T bytes, ULONG tag) {
  return allocate((flags & POOL_FLAG_PAGED) != 0, bytes, tag, true);
}

PVOID ExAllocatePoolWithTag(POOL_TYPE type, SIZE_T bytes, ULONG tag) {
  return allocate(type == PagedPool, bytes, tag, false);
}

void ExFreePoolWithTag(PVOID p, ULONG tag) { release(p, tag, true); }
void ExFreePool(PVOID p) { release(p, 0, false); }

KxPoolUsage KxPoolUsageForTag(ULONG tag) {
  std::lock_guard lock(g_mutex);
  KxPoolUsage usage;
  for (auto& [p, header] : g_live) {
    if (header->tag == tag) {
      ++usage.allocations;
      usage.bytes += header->bytes;
    }
  }
  return usage;
}

std::string KxPoolReport(ULONG tag) {
  std::lock_guard lock(g_mutex);
  std::size_t count = 0, bytes = 0;
  std::string sizes;
  for (auto& [p, header] : g_live) {
    if (header->tag != tag) continue;
    ++count;
    bytes += header->bytes;
    if (!sizes.empty()) sizes += ", ";
    sizes += std::to_string(header->bytes);
  }
  return "tag '" + tag_text(tag) + "': " + std::to_string(count) + " allocations, " + std::to_string(bytes) +
         " bytes" + (sizes.empty() ? "" : " (" + sizes + ")");
}

// Replaces any plan already set for the tag, including what was left of it.
void KxPoolInjectFailure(ULONG tag, int skip, int count) {
  std::lock_guard lock(g_mutex);
  g_failures[tag] = Failure{skip, count};
}

void KxPoolClearFailures() {
  std::lock_guard lock(g_mutex);
  g_failures.clear();
}
