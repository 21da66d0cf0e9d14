/*
 * Makes libcurl create each socket close-on-exec through an open-socket callback: atomically with
 * SOCK_CLOEXEC where defined, otherwise by fcntl after creation.
 */
#include "api/cloexec_socket.h"

#include <fcntl.h>
#include <sys/socket.h>

namespace quarvel {
namespace {

curl_socket_t openCloexec(void*, curlsocktype, struct curl_sockaddr* a) {
#ifdef SOCK_CLOEXEC
  return socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
#else
  curl_socket_t fd = socket(a->family, a->socktype, a->protocol);
  // A failed socket is returned as is, without fcntl.
  if (fd != CURL_SOCKET_BAD) fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
#endif
}

}  // namespace

void openSocketsCloseOnExec(CURL* curl) {
  curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, openCloexec);
}

}  // namespace quarvel
