// loopback-get [--from ADDR] PORT PATH [SECRET]: one GET of PATH from 127.0.0.1:PORT,
// the socket bound to the local address ADDR first when given (this machine's LAN
// address, say), with the control secret as a bearer token when given. Writes the
// answer's status code on the first line of standard output and its body after it;
// exits 1 when no answer came. The stand-in for another local user's client of a local
// endpoint.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  const char* from = nullptr;
  if (argc > 2 && std::string(argv[1]) == "--from") {
    from = argv[2];
    argv[2] = argv[0];
    argv += 2;
    argc -= 2;
  }
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: loopback-get [--from ADDR] PORT PATH [SECRET]\n");
    return 2;
  }
  const int port = std::atoi(argv[1]);
  std::string request = std::string("GET ") + argv[2] + " HTTP/1.1\r\nHost: 127.0.0.1:" + argv[1] +
                        "\r\nConnection: close\r\n";
  if (argc == 4) request += std::string("Authorization: Bearer ") + argv[3] + "\r\n";
  request += "\r\n";
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (from != nullptr) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    if (::inet_pton(AF_INET, from, &local.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      std::perror("loopback-get: bind");
      return 1;
    }
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<unsigned short>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    std::perror("loopback-get");
    return 1;
  }
  // A streamed answer never ends: its head and first bytes are enough.
  std::string answer;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    answer.append(buf, static_cast<std::size_t>(n));
    const std::size_t head = answer.find("\r\n\r\n");
    if (head != std::string::npos && answer.find("text/event-stream") < head && answer.size() > head + 4) break;
  }
  ::close(fd);
  const std::size_t space = answer.find(' ');
  const std::size_t head = answer.find("\r\n\r\n");
  if (space == std::string::npos || head == std::string::npos) return 1;
  std::printf("%s\n%s", answer.substr(space + 1, 3).c_str(), answer.substr(head + 4).c_str());
  return 0;
}
