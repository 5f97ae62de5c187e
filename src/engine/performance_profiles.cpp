// The sampler's profiles: the processor profile through the CPU profiler library, loaded at
// run time, and the heap, mutex and block documents in the gzip'd profile.proto format that
// pprof reads, written here without a protobuf library.
#include <dlfcn.h>
#include <zlib.h>

#include <fmt/core.h>

#include "engine/performance.h"

namespace quarnel::engine {

namespace {

// ---- profile.proto encoding ----

void putVarint(std::string& out, uint64_t v) {
  // Seven bits per byte, lowest first, with the high bit set while more follow: 300 is written as
  // 0xAC 0x02. Zero skips the loop and still takes one byte.
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// The key holds the field number above three bits of wire type, here 0 for a varint. A negative
// value is cast to 64 unsigned bits and takes ten bytes.
void putInt(std::string& out, int field, int64_t v) {
  putVarint(out, static_cast<uint64_t>(field) << 3);
  putVarint(out, static_cast<uint64_t>(v));
}

// Wire type 2: key, length, then the bytes. Strings, nested messages and packed number lists all
// go through here.
void putBytes(std::string& out, int field, std::string_view data) {
  putVarint(out, (static_cast<uint64_t>(field) << 3) | 2);
  putVarint(out, data.size());
  out.append(data);
}

// A profile document under construction; strings are interned into its string table.
class profileBuilder {
 public:
  // Returns the index of the string, adding it only when it is new. Messages store this index
  // instead of the text, so entries must never be moved or removed.
  int64_t str(std::string_view s) {
    for (size_t i = 0; i < strings_.size(); ++i) {
      if (strings_[i] == s) return static_cast<int64_t>(i);
    }
    strings_.emplace_back(s);
    return static_cast<int64_t>(strings_.size() - 1);
  }
  std::string valueType(std::string_view type, std::string_view unit) {
    std::string m;
    putInt(m, 1, str(type));
    putInt(m, 2, str(unit));
    return m;
  }
  // The order of these calls fixes the meaning of the values in sample(): the first value belongs
  // to the first type, and so on.
  void sampleType(std::string_view type, std::string_view unit) { putBytes(body_, 1, valueType(type, unit)); }
  // A sample without a stack.
  void sample(const std::vector<int64_t>& values) {
    // Packed form: the numbers follow one another without keys, under a single length.
    std::string packed;
    for (int64_t v : values) putVarint(packed, static_cast<uint64_t>(v));
    std::string m;
    putBytes(m, 2, packed);
    putBytes(body_, 2, m);
  }
  void timeNanos(SystemTime at) {
    putInt(tail_, 9, std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count());
  }
  void periodType(std::string_view type, std::string_view unit, int64_t period) {
    putBytes(tail_, 11, valueType(type, unit));
    putInt(tail_, 12, period);
  }
  void comment(std::string_view text) { putInt(tail_, 13, str(text)); }
  void defaultSampleType(std::string_view type) { putInt(tail_, 14, str(type)); }

  // The encoded document: sample types and samples, the string table, then the rest.
  std::string encode() const {
    // Strings are interned while the fields are built, so the table is complete only now. It is
    // written in index order, including the empty first entry, or the stored indices would point
    // at the wrong text. Readers of the format accept fields in any order, so the tail may follow.
    std::string out = body_;
    for (const auto& s : strings_) putBytes(out, 6, s);
    out += tail_;
    return out;
  }

 private:
  std::vector<std::string> strings_{""};  // index 0 is always the empty string
  // Fields 1 and 2 collect here; the fields numbered 9 and above go to the tail.
  std::string body_;
  std::string tail_;
};

std::string gzipped(std::string_view data) {
  z_stream z{};
  // 15 is the largest window, and adding 16 makes zlib write a gzip header and trailer instead of
  // its own.
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return "";
  // Sized for the worst case, so the single deflate call with Z_FINISH can complete without a loop
  // for more output.
  std::string out(deflateBound(&z, data.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  // An empty string is the only sign of failure that callers get.
  return rc == Z_STREAM_END ? out : std::string();
}

}  // namespace

std::string heapProfileDocument(uint64_t allocatedBytes, uint64_t heapBytes, SystemTime at) {
  profileBuilder p;
  p.sampleType("inuse_space", "bytes");
  p.sampleType("heap_space", "bytes");
  // One sample with two values, in the order of the types above: allocated bytes, then heap bytes.
  p.sample({static_cast<int64_t>(allocatedBytes), static_cast<int64_t>(heapBytes)});
  p.timeNanos(at);
  p.periodType("space", "bytes", 0);
  p.comment("malloc statistics of the process (mallinfo2): allocated bytes and heap bytes; no allocation stacks");
  p.defaultSampleType("inuse_space");
  return gzipped(p.encode());
}

// Declares types and a period but no sample, so the document is a valid, empty profile. `kind`
// appears only in the comment text.
std::string lockProfileDocument(std::string_view kind, SystemTime at) {
  profileBuilder p;
  p.sampleType("contentions", "count");
  p.sampleType("delay", "nanoseconds");
  p.timeNanos(at);
  p.periodType("contentions", "count", 1);
  p.comment(fmt::format("{} profile: this build has no lock instrumentation, so it holds no samples", kind));
  return gzipped(p.encode());
}

// Construction does not report failure: the reason is kept in loadError_ and returned by each
// later start().
cpuProfiler::cpuProfiler(const std::string& library) {
  if (library.empty()) {
    loadError_ = "cpu profile: no profiler library";
    return;
  }
  // RTLD_NOW resolves the library's symbols at once, so an unresolved function fails the load here
  // and not in the middle of a profile.
  handle_ = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) {
    const char* why = ::dlerror();
    loadError_ = fmt::format("cpu profile: load {}: {}", library, why != nullptr ? why : "unknown error");
    return;
  }
  start_ = reinterpret_cast<int (*)(const char*)>(::dlsym(handle_, "ProfilerStart"));
  stop_ = reinterpret_cast<void (*)()>(::dlsym(handle_, "ProfilerStop"));
  if (start_ == nullptr || stop_ == nullptr) {
    loadError_ = fmt::format("cpu profile: {} has no ProfilerStart/ProfilerStop", library);
    // Both are cleared even if one was found, so that stop() does nothing when start() cannot
    // work.
    start_ = nullptr;
    stop_ = nullptr;
  }
}

cpuProfiler::~cpuProfiler() {
  // The library stays loaded: its signal handler may still be installed for the process.
}

Status cpuProfiler::start(const std::string& path) {
  // An empty loadError_ means that both functions were found, so start_ is not null below this
  // line.
  if (!loadError_.empty()) return Fail(loadError_);
  if (start_(path.c_str()) == 0) return Fail(fmt::format("cpu profile: cannot start profiling into {}", path));
  return Ok();
}

void cpuProfiler::stop() {
  // May be called when the library did not load; it then does nothing.
  if (stop_ != nullptr) stop_();
}

}  // namespace quarnel::engine
