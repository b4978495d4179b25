#include "tests/fault/fault_support.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "encode/encode_pipeline.h"
#include "platform/vendor.h"
#include "tests/support/test_support.h"

namespace tonmerle::fault {

std::vector<std::string> Entries(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

double Noise(uint32_t frame, uint16_t channel) {
  // A 32-bit integer hash: white enough to keep the encoder busy, the same on every run.
  uint32_t x = frame * 2654435761u ^ (channel + 1u) * 40503u;
  x ^= x >> 15;
  x *= 2246822519u;
  x ^= x >> 13;
  return (static_cast<double>(x & 0xFFFF) / 32768.0 - 1.0) * 0.5;
}

bool WriteNoiseWav(const fs::path& path, uint32_t frames, uint16_t channels, uint32_t rate) {
  test::WavSpec spec;
  spec.format = 2;
  spec.rate = rate;
  spec.channels = channels;
  return test::WriteWav(path, spec, frames, Noise);
}

bool EncodeWith(const fs::path& wav, const fs::path& opus, const EncodeOptions& options) {
  EncodeOptions copy = options;
  if (copy.complexity == EncodeOptions{}.complexity) copy.complexity = 1;  // not set: fast
  ConversionItem item;
  item.inputPath = wav;
  item.outputPath = opus;
  item.kind = KIND_ENCODE;
  EncodeRequest request;
  request.item = &item;
  request.options = &copy;
  request.vendorText = VendorText(&request.vendorTextLength);
  return EncodeOggOpus(&request) == RESULT_CONVERTED;
}

FileIdentity Identify(const fs::path& path) {
  FileIdentity id;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return id;
  id.exists = true;
  id.inode = st.st_ino;
  id.mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  id.size = st.st_size;
  if (S_ISREG(st.st_mode)) id.bytes = test::ReadFileBytes(path);
  return id;
}

std::unique_ptr<ConversionJob> MakeJob(const std::vector<fs::path>& paths,
                                       const std::string* outputFolder) {
  auto job = std::make_unique<ConversionJob>();
  BuildConversionItems(&job->items, &paths, outputFolder);
  return job;
}

JobOutcome RunJob(std::unique_ptr<ConversionJob> job, int boundSeconds) {
  struct Notices {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<int32_t> outcomes;
  };
  auto notices = std::make_shared<Notices>();
  job->postJobDone = [notices](int32_t outcome) {
    {
      std::lock_guard<std::mutex> hold(notices->lock);
      notices->outcomes.push_back(outcome);
    }
    notices->changed.notify_all();
  };

  JobOutcome outcome;
  ConversionManager* manager = CreateConversionManager(job);
  if (manager == nullptr) return outcome;
  {
    std::unique_lock<std::mutex> hold(notices->lock);
    outcome.ended = notices->changed.wait_for(hold, std::chrono::seconds(boundSeconds),
                                              [&] { return !notices->outcomes.empty(); });
  }
  StopConversionManager(manager, false);
  for (const ConversionItem& item : ConversionManagerJob(manager)->items.items) {
    outcome.results.push_back(item.result);
  }
  DestroyConversionManager(manager);
  std::lock_guard<std::mutex> hold(notices->lock);
  outcome.notices = notices->outcomes;
  return outcome;
}

std::vector<int32_t> RunInChild(const std::function<std::vector<int32_t>()>& body, int* status) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    const std::vector<int32_t> values = body();
    const size_t bytes = values.size() * sizeof(int32_t);
    const ssize_t written = ::write(fds[1], values.data(), bytes);
    ::_exit(written == static_cast<ssize_t>(bytes) ? 0 : 1);
  }
  ::close(fds[1]);
  std::vector<int32_t> values;
  int32_t value;
  while (child > 0 && ::read(fds[0], &value, sizeof value) == sizeof value) {
    values.push_back(value);
  }
  ::close(fds[0]);
  int wstatus = -1;
  if (child > 0) ::waitpid(child, &wstatus, 0);
  if (status != nullptr) *status = wstatus;
  return values;
}

}  // namespace tonmerle::fault
