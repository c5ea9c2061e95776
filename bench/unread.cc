// Section 7: answers nobody reads. Clients that send a request and never
// read its large answer must not make the agent hold every such answer;
// a reader after them still gets its whole answer.
#include <sys/socket.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "harness.h"
#include "sections.h"

namespace bench {
namespace {

constexpr char kSection[] = "7 unread answers";

// A JSON string of n bytes, every character one the agent escapes into six
// bytes on the wire: the largest answer a document of that size can make.
std::string EscapedDocument(size_t n) {
  std::string doc(n, '<');
  doc.front() = '"';
  doc.back() = '"';
  return doc;
}

}  // namespace

void Unread(const Run& run) {
  Heading("7. Answers nobody reads");
  const size_t bytes = run.options.unread_document_bytes;
  const std::string path = run.dir / "unread.json";
  {
    std::string doc = EscapedDocument(bytes);
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr || std::fwrite(doc.data(), 1, doc.size(), f) != doc.size()) {
      if (f != nullptr) std::fclose(f);
      run.summary.Skip(kSection, "peak memory", "cannot write the document");
      return;
    }
    std::fclose(f);
  }
  Result<AgentUnderTest> agent = StartAgent(run.dir, "unread", {"ORVEL_BENCH_DOCUMENT=" + path});
  if (!agent.ok()) {
    run.summary.Skip(kSection, "peak memory", agent.status().message());
    return;
  }
  const std::string& socket = agent.value().socket;
  const int silent_count = run.options.unread_clients;
  std::vector<UniqueFd> silent;
  for (int i = 0; i < silent_count; ++i) {
    Result<UniqueFd> fd = Connect(socket);
    if (!fd.ok()) break;
    const std::string req = R"({"action":"status"})";
    if (::send(fd.value().get(), req.data(), req.size(), MSG_NOSIGNAL) < 0) break;
    silent.push_back(std::move(fd.value()));
  }
  const auto start = Clock::now();
  Result<std::string> answer = Exchange(socket, R"({"action":"status"})");
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const size_t expected = std::string_view(R"({"ok":true,"action":"status","payload":")").size() +
                          (bytes - 2) * 6 + std::string_view("\"}\n").size();
  const bool whole = answer.ok() && answer.value().size() == expected;
  const double peak_mib = static_cast<double>(VmHWMKiB(agent.value().child.pid())) / 1024;
  const double doc_mib = static_cast<double>(bytes) / (1 << 20);
  run.summary.Check(kSection, "reader after " + std::to_string(silent.size()) + " silent clients",
                    whole ? "whole answer in " + Fixed(seconds, 2) + " s" : "answer incomplete",
                    "whole", whole);
  run.summary.Check(kSection,
                    "agent peak resident memory, " + std::to_string(silent.size()) +
                        " unread answers of " + Fixed(doc_mib, 0) + " MiB escapes",
                    Fixed(peak_mib, 0) + " MiB", "< 512 MiB", peak_mib > 0 && peak_mib < 512);
}

}  // namespace bench
