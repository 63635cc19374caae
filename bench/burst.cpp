// A burst of unique queries sent at once over UDP, each once (no retry): how many are answered.
// Usage: dns-burst ADDRESS PORT COUNT TAG [WAIT_MS]
// Sends COUNT A queries for "b<TAG>-<i>.bench." back to back from one socket, then collects replies
// until every query is answered or WAIT_MS (default 6000) have passed since the last send. Prints
// "sent=N answered=A noerror=E servfail=S other=O pct=P send_ms=T last_reply_ms=L".
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::vector<uint8_t> query(uint16_t id, const std::string& name) {
  std::vector<uint8_t> q = {uint8_t(id >> 8), uint8_t(id), 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  size_t start = 0;
  while (start < name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    q.push_back(uint8_t(dot - start));
    q.insert(q.end(), name.begin() + long(start), name.begin() + long(dot));
    start = dot + 1;
  }
  q.insert(q.end(), {0, 0, 1, 0, 1});
  return q;
}

double ms(std::chrono::steady_clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s ADDRESS PORT COUNT TAG [WAIT_MS]\n", argv[0]);
    return 2;
  }
  int count = std::atoi(argv[3]);
  int waitMs = argc > 5 ? std::atoi(argv[5]) : 6000;
  if (count <= 0 || count > 65535) return 2;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(uint16_t(std::atoi(argv[2])));
  if (inet_pton(AF_INET, argv[1], &to.sin_addr) != 1) return 2;
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  int buf = 8 << 20;
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &buf, sizeof buf) != 0)
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return 1;

  std::vector<std::vector<uint8_t>> queries;
  queries.reserve(size_t(count));
  for (int i = 0; i < count; ++i)
    queries.push_back(query(uint16_t(i), "b" + std::string(argv[4]) + "-" + std::to_string(i) + ".bench"));
  std::vector<uint8_t> seen(size_t(count), 0);
  int answered = 0, noerror = 0, servfail = 0, other = 0;
  auto collect = [&](int timeout) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeout) <= 0) return false;
    uint8_t r[4096];
    for (;;) {
      ssize_t n = recv(fd, r, sizeof r, MSG_DONTWAIT);
      if (n < 12) return true;
      int id = r[0] << 8 | r[1];
      if (id >= count || seen[size_t(id)] || !(r[2] & 0x80)) continue;
      seen[size_t(id)] = 1;
      ++answered;
      int rc = r[3] & 0x0F;
      (rc == 0 ? noerror : rc == 2 ? servfail : other)++;
    }
  };
  auto t0 = std::chrono::steady_clock::now();
  for (auto& q : queries) {
    while (send(fd, q.data(), q.size(), 0) < 0) collect(1);  // only when the socket's send queue is full
  }
  auto sent = std::chrono::steady_clock::now();
  auto last = sent;
  while (answered < count) {
    auto left = waitMs - int(ms(std::chrono::steady_clock::now() - sent));
    if (left <= 0) break;
    int before = answered;
    collect(left);
    if (answered > before) last = std::chrono::steady_clock::now();
  }
  std::printf("sent=%d answered=%d noerror=%d servfail=%d other=%d pct=%.1f send_ms=%.0f last_reply_ms=%.0f\n", count,
              answered, noerror, servfail, other, 100.0 * noerror / count, ms(sent - t0), ms(last - t0));
  close(fd);
  return 0;
}
