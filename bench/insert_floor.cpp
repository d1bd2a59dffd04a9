// The durable-insert floor of ask_page_bench.sh: as many threads as the ask
// page has visitors each storing one talk row a question, for the seconds,
// into a new file with the talks' schema and indexes, WAL and synchronous
// FULL, through one writer connection with the database server's group
// commit (answer_yardstick.h: the thread that finds no group being
// written stores every waiting row in one transaction, each in a savepoint
// of its own when there are several; the others wait for its commit). The
// floor of what a question's durable write costs on this disk with the
// server's way of committing; prints the rows stored a second.
//
//   insert_floor <file> <seconds> <threads>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/answer_yardstick.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "insert_floor <file> <seconds> <threads>\n");
    return 2;
  }
  const std::string file = argv[1];
  const double seconds = std::atof(argv[2]);
  const int threads = std::max(1, std::atoi(argv[3]));
  Fts5Yardstick library;
  constexpr int kConfigMultiThread = 2;
  constexpr int kConfigMemStatus = 9;
  library.Configure(kConfigMultiThread);
  library.Configure(kConfigMemStatus, 0);
  std::filesystem::remove(file);
  AnswerYardstick::Writer writer;
  if (!writer.Open(file)) {
    return 1;
  }
  AnswerYardstick::Answer question;
  question.type = 0;
  question.content = "a question of a visitor, as long as one is";
  std::atomic<int64_t> stored{0};
  std::atomic<bool> failed{false};
  const auto start = std::chrono::steady_clock::now();
  const auto end = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                               std::chrono::duration<double>(seconds));
  std::vector<std::thread> workers;
  for (int i = 0; i < threads; ++i) {
    workers.emplace_back([&, i] {
      while (std::chrono::steady_clock::now() < end && !failed.load()) {
        int64_t id = -1;
        if (!writer.Store(question, i + 2, 1, id)) {
          failed.store(true);
          return;
        }
        stored.fetch_add(1);
      }
    });
  }
  for (std::thread& worker : workers) {
    worker.join();
  }
  const double ran = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (failed.load()) {
    std::fprintf(stderr, "insert_floor: a group failed\n");
    return 1;
  }
  std::printf("%.1f\n", static_cast<double>(stored.load()) / ran);
  std::fprintf(stderr, "insert_floor: %lld rows in %lld commits\n", static_cast<long long>(writer.Works()),
               static_cast<long long>(writer.Commits()));
  return 0;
}
