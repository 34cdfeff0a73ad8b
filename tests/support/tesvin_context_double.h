// A scripted context of the chunk transfer loops: a package in memory as the source, a package
// file in memory, a set of installed blocks and a micro-chunk table (or a real chunk table),
// recording every call it receives ("read@<offset>", "seek <offset>", "write", "hash",
// "enable <offset>", "flush", "done <chunk> <locus>", ...). A result scripted for a call name is
// answered from then on.
// Header only: it stands on the acts' library, which the shared helpers do not link.
#pragma once

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "pyrk/acts/obr_tesvin_chunk_resolver.h"
#include "pyrk/acts/obr_tesvin_context.h"
#include "pyrk/base/obr_output_stream.h"
#include "pyrk/base/obr_reader.h"
#include "pyrk/base/obr_result.h"
#include "pyrk/tasks/obr_task_listener.h"

namespace quvtest {

class TesvinContextDouble : public obr::IObrTesvinContext,
                            private obr::ObrAbstractReader,
                            private obr::IObrOutputStream {
 public:
  explicit TesvinContextDouble(std::string source)
      : ObrAbstractReader(nullptr), source_(std::move(source)), file_(source_.size(), '\0') {}

  // IObrTesvinContext.
  obr::ObrReader& GetReader() const override { return const_cast<TesvinContextDouble&>(*this); }
  obr::IObrOutputStream& GetWriter() const override {
    return const_cast<TesvinContextDouble&>(*this);
  }
  int ReflectProgress(const obr::ObrTesvinState&, uint64_t& done, uint64_t& total) const override {
    Record("reflect");
    done = reflectDone;
    total = reflectTotal;
    return Result("reflect");
  }
  int SetDone(uint16_t chunkId, int8_t locus, const obr::obrvector<obr::ObrTesvinMchunk>& m,
              const obr::obrvector<obr::ObrTesvinMchunk>& inner) override {
    Record("done " + std::to_string(chunkId) + " " + std::to_string(locus) + " " +
           std::to_string(m.size()) + "/" + std::to_string(inner.size()));
    return Result("done");
  }
  int GetMicroChunkList(uint16_t id, obr::obrvector<obr::ObrTesvinMchunk>& out) const override {
    Record("mchunks " + std::to_string(id));
    if (table) return table->getMchunkList(id, out);
    for (const obr::ObrTesvinMchunk& m : mchunks[id]) out.push_back(m);
    return Result("mchunks");
  }
  int GetInnerMicroChunkList(uint16_t id,
                             obr::obrvector<obr::ObrTesvinMchunk>& out) const override {
    Record("inner " + std::to_string(id));
    if (table) return table->IsNested() ? table->getInnerMchunkList(id, out) : 0;
    for (const obr::ObrTesvinMchunk& m : inner[id]) out.push_back(m);
    return Result("inner");
  }
  int InitializeHash(uint16_t id) override {
    Record("init " + std::to_string(id));
    return Result("init");
  }
  int CalculateHash(const void*, uint64_t) override {
    Record("hash");
    return Result("hash");
  }
  bool IsBlockInstalled(uint64_t offset, uint64_t) const override {
    return installed.count(offset) != 0;
  }
  int EnableBlock(uint64_t offset, uint64_t) override {
    Record("enable " + std::to_string(offset));
    installed.insert(offset);
    return Result("enable");
  }
  int Flush() override {
    Record("flush");
    return Result("flush");
  }
  int TrySuspend() override {
    ++polls;
    if (onPoll) onPoll(polls);
    return Result("suspend");
  }

  std::string source_;
  std::string file_;  // the package file as written
  std::set<uint64_t> installed;
  mutable std::map<uint16_t, std::vector<obr::ObrTesvinMchunk>> mchunks, inner;
  // When set, the lists come from this chunk table (as the acts' contexts take them) instead.
  const obr::ObrTesvinChunkResolver* table = nullptr;
  std::map<std::string, int> results;
  mutable std::vector<std::string> calls;
  uint64_t reflectDone = 0, reflectTotal = 0;
  int polls = 0;
  std::function<void(int)> onPoll;       // called with the poll count before each TrySuspend answer
  uint64_t shortBlockAt = ~uint64_t(0);  // a read covering this offset delivers 1 byte less

 private:
  void Record(const std::string& call) const { calls.push_back(call); }
  int Result(const std::string& name) const {
    auto it = results.find(name);
    return it == results.end() ? 0 : it->second;
  }

  // The reader.
  using ObrAbstractReader::open;
  int open(const char*, int64_t) override { return 0; }
  int close() override { return 0; }
  int seek(int64_t, int, int64_t*) override { return obr::kObrErrNotSupported; }
  using ObrAbstractReader::read;
  int read(void* buffer, uint64_t size, uint64_t* count) override {
    Record("read");
    return Serve(buffer, size, count);
  }
  using ObrAbstractReader::readOffset;
  int readOffset(void* buffer, uint64_t size, int64_t offset, uint64_t* count) override {
    Record("read@" + std::to_string(offset));
    readAt_ = uint64_t(offset);
    return Serve(buffer, size, count);
  }
  int Serve(void* buffer, uint64_t size, uint64_t* count) {
    int rc = Result("read");
    if (rc < 0) return rc;
    uint64_t n = readAt_ >= source_.size() ? 0 : std::min<uint64_t>(size, source_.size() - readAt_);
    if (shortBlockAt >= readAt_ && shortBlockAt < readAt_ + n) --n;
    std::memcpy(buffer, source_.data() + readAt_, size_t(n));
    readAt_ += n;
    *count = n;
    return 0;
  }
  bool isEof() const override { return readAt_ >= source_.size(); }
  int getLength(uint64_t* length) const override {
    *length = source_.size();
    return 0;
  }
  int SetFullSpeed() override { return 0; }
  int SetDefaultSpeed() override { return 0; }

  // The writer.
  bool CanSeek() const override { return true; }
  int SeekSet(long long offset) override {
    Record("seek " + std::to_string(offset));
    writeAt_ = uint64_t(offset);
    return Result("seek");
  }
  int SeekCur(long long) override { return obr::kObrErrNotSupported; }
  int SeekEnd(long long) override { return obr::kObrErrNotSupported; }
  int Write(const void* data, unsigned long long size) override {
    Record("write");
    int rc = Result("write");
    if (rc < 0) return rc;
    if (writeAt_ + size > file_.size()) return obr::kObrErrStreamShortWrite;
    std::memcpy(&file_[writeAt_], data, size_t(size));
    writeAt_ += size;
    return 0;
  }

  uint64_t readAt_ = 0;
  uint64_t writeAt_ = 0;
};

// Records the progress records it is told of.
class ProgressRecorder : public obr::IObrTaskProgressListener {
 public:
  struct Event {
    char kind;  // 's' started, 'p' progressed, 'e' ended
    obr::ObrTaskProgressEx progress;
  };
  void TransferStarted(const obr::ObrTaskProgressEx& p) override { events.push_back({'s', p}); }
  void TransferProgressed(const obr::ObrTaskProgressEx& p) override { events.push_back({'p', p}); }
  void TransferEnded(const obr::ObrTaskProgressEx& p) override { events.push_back({'e', p}); }
  std::vector<Event> events;
};

}  // namespace quvtest
