// The progressive install's chunk transfer loop at full speed: DoTesvin over a split package read
// through the multi-piece reader on one HTTP reader, with an unpaced context (no pause before a
// block, as the package act's), into a package file and its installed-block bitmap, for
// bench/pyrk_chunks_compare to run beside aria2c and curl on the same pieces:
//
//   pyrk_chunks MANIFEST ROOT ORDER
//
// MANIFEST is a file holding the piece manifest (JSON); ROOT an empty folder that becomes the
// device root ("/pkg.bin" and "/pkg.pbm" are written there); ORDER "package" (the chunks in
// package order) or "scattered" (every seventh chunk, round and round). The package's chunk
// table is made here: chunks of 16 MiB of 1 MiB micro-chunks. Prints "pyrk_chunks MB/s <x>" and
// "pyrk_chunks cpu_s <user + system>" for the loop alone.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "mox/cancel.h"
#include "net/libnet/quv_net.h"
#include "pyrk/acts/obr_multipackage_reader.h"
#include "pyrk/acts/obr_tesvin_bitmap.h"
#include "pyrk/acts/obr_tesvin_chunk_resolver.h"
#include "pyrk/acts/obr_tesvin_context.h"
#include "pyrk/acts/obr_tesvin_state.h"
#include "pyrk/acts/obr_tesvin_ut.h"
#include "pyrk/base/obr_heap.h"
#include "pyrk/base/obr_http.h"
#include "pyrk/base/obr_http_reader.h"
#include "pyrk/base/obr_output_stream.h"
#include "pyrk/base/obr_param.h"
#include "pyrk/tasks/obr_task_listener.h"
#include "tests/support/json_malloc.h"
#include "tests/support/qesk_table.h"

namespace {

constexpr uint64_t kMib = 1048576;
constexpr uint64_t kChunk = 16 * kMib;
constexpr char kPackage[] = "/pkg.bin";
constexpr char kBitmap[] = "/pkg.pbm";

// Everything at once: no pause, no hash, marks committed at the end of each chunk.
class UnpacedContext : public obr::IObrTesvinContext {
 public:
  UnpacedContext(obr::ObrReader& reader, obr::IObrOutputStream& writer,
                 const obr::ObrTesvinChunkResolver& resolver, obr::ObrTesvinBitmap& bitmap)
      : m_reader(reader), m_writer(writer), m_resolver(resolver), m_enabler(bitmap) {}
  obr::ObrReader& GetReader() const override { return m_reader; }
  obr::IObrOutputStream& GetWriter() const override { return m_writer; }
  int ReflectProgress(const obr::ObrTesvinState&, uint64_t&, uint64_t&) const override { return 0; }
  int SetDone(uint16_t, int8_t, const obr::obrvector<obr::ObrTesvinMchunk>&,
              const obr::obrvector<obr::ObrTesvinMchunk>&) override {
    return 0;
  }
  int GetMicroChunkList(uint16_t id, obr::obrvector<obr::ObrTesvinMchunk>& out) const override {
    return m_resolver.getMchunkList(id, out);
  }
  int GetInnerMicroChunkList(uint16_t, obr::obrvector<obr::ObrTesvinMchunk>& out) const override {
    out.clear();
    return 0;
  }
  int InitializeHash(uint16_t) override { return 0; }
  int CalculateHash(const void*, uint64_t) override { return 0; }
  bool IsBlockInstalled(uint64_t offset, uint64_t size) const override {
    return m_enabler.IsEnabledBlock(offset, size);
  }
  int EnableBlock(uint64_t offset, uint64_t size) override {
    return m_enabler.EnableBlock(offset, size);
  }
  int Flush() override { return m_enabler.Flush(); }
  int TrySuspend() override { return 0; }

 private:
  obr::ObrReader& m_reader;
  obr::IObrOutputStream& m_writer;
  const obr::ObrTesvinChunkResolver& m_resolver;
  mutable obr::ObrTesvinBitmapEnabler m_enabler;
};

class NoProgress : public obr::IObrTaskProgressListener {
 public:
  void TransferStarted(const obr::ObrTaskProgressEx&) override {}
  void TransferProgressed(const obr::ObrTaskProgressEx&) override {}
  void TransferEnded(const obr::ObrTaskProgressEx&) override {}
};

double CpuSeconds() {
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  return double(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
         double(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

int Fail(const char* what, int rc) {
  std::fprintf(stderr, "pyrk_chunks: %s: 0x%08X\n", what, unsigned(rc));
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 || (std::strcmp(argv[3], "package") != 0 && std::strcmp(argv[3], "scattered"))) {
    std::fprintf(stderr, "usage: pyrk_chunks MANIFEST ROOT package|scattered\n");
    return 2;
  }
  std::ifstream in(argv[1]);
  std::stringstream text;
  text << in.rdbuf();
  const std::string root = argv[2];
  setenv("QUV_ROOT", root.c_str(), 1);
  if (!quvtest::InitJsonWithMalloc() ||
      obr::ObrHeap::init(obr::ObrHeap::kServiceHeapSize, obr::ObrHeap::kServiceHeapName) != 0 ||
      obr::ObrParamBase::init(false) != 0 || quvNetInit() != 0 || obr::ObrHttp::init(-1, -1) != 0) {
    std::fprintf(stderr, "pyrk_chunks: set-up failed\n");
    return 1;
  }

  obr::ObrHttpReader http(nullptr);
  obr::ObrMultipackageReader reader(http, obr::obrstring());
  if (int rc = reader.SetHfsManifest(obr::obrstring(text.str().c_str())); rc < 0) {
    return Fail("manifest", rc);
  }
  uint64_t size = 0;
  if (int rc = reader.getLength(&size); rc < 0) return Fail("length", rc);
  if (size == 0 || size % kChunk != 0) return Fail("size not a multiple of 16 MiB", 0);

  // The chunk table: one chunk per 16 MiB, one micro-chunk per MiB.
  quvtest::QeskTable table;
  quvtest::QeskScenario all;
  for (uint64_t c = 0; c < size / kChunk; ++c) {
    quvtest::QeskChunk chunk(true, 0, 1, 3, ~uint64_t(0), {});
    for (uint64_t m = 0; m < kChunk / kMib; ++m) {
      chunk.mchunks.push_back(uint16_t(table.mchunks.size()));
      table.mchunks.push_back({1, c * kChunk + m * kMib, kMib});
    }
    table.chunks.push_back(chunk);
    all.chunks.push_back(uint16_t(c));
  }
  table.scenarios.push_back(all);
  const std::vector<uint8_t> bytes = table.Build();
  obr::ObrTesvinChunkResolver resolver;
  if (int rc = resolver.initialize(bytes.data(), bytes.size()); rc < 0) {
    return Fail("chunk table", rc);
  }

  // The package file at its size, its bitmap with no block set.
  {
    std::ofstream f(root + kPackage, std::ios::binary | std::ios::trunc);
    f.seekp(std::streamoff(size - 1));
    f.put('\0');
  }
  obr::ObrTesvinBitmap::CreateParam param;
  param.path = kBitmap;
  std::memcpy(param.title_id, "ABCD12345", 9);
  param.block_size = 65536;
  param.package_size = size;
  obr::ObrTesvinBitmap bitmap;
  if (int rc = obr::ObrTesvinBitmap::Create(param); rc < 0) return Fail("bitmap", rc);
  if (int rc = bitmap.open(kBitmap); rc < 0) return Fail("bitmap", rc);
  obr::ObrOutputStream out;
  if (int rc = out.OpenLocalFile(kPackage); rc < 0) return Fail("package file", rc);

  obr::ObrTesvinState state;
  obr::obrvector<obr::ObrTesvinChunk> chunks;
  obr::obrvector<QuvTesvinToDo> todo;
  const unsigned count = resolver.getChunkCount();
  for (unsigned id = 0; id < count; ++id) {
    obr::ObrTesvinChunk chunk;
    resolver.getChunkInfo(uint16_t(id), chunk);
    chunks.push_back(chunk);
    const bool scattered = std::strcmp(argv[3], "scattered") == 0;
    // Seven is prime to any power of two: every chunk once.
    todo.push_back({uint16_t(scattered ? (id * 7) % count : id), 3, 0});
  }
  if (state.setLanguageMask(~0ULL) < 0 || state.setChunkList(chunks) < 0 ||
      state.assignChunkStatus(count) < 0 || state.setTodoList(todo) < 0) {
    return Fail("state", 0);
  }

  UnpacedContext context(reader, out, resolver, bitmap);
  mox::common::cancel_obj::CancelObj never;
  NoProgress progress;
  const double cpu = CpuSeconds();
  const auto start = std::chrono::steady_clock::now();
  int rc = obr::ObrTesvinUT::DoTesvin(state, never, context, progress);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (rc < 0) return Fail("transfer", rc);
  std::printf("pyrk_chunks MB/s %.1f\n", double(size) / 1e6 / seconds);
  std::printf("pyrk_chunks cpu_s %.3f\n", CpuSeconds() - cpu);
  return 0;
}
