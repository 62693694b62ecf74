// bind_port.exe PORT: a second Windows program that tries to take a port on
// 127.0.0.1 the way a careless server does, with SO_REUSEADDR. Windows lets
// it share a port unless its listener set SO_EXCLUSIVEADDRUSE. Prints
// "bound", or the step that failed and its WSA error code (exit status 1).
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return 2;
    const SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    const BOOL on = TRUE;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on), sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<u_short>(std::atoi(argv[1])));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) == SOCKET_ERROR) {
        std::printf("bind %d\n", WSAGetLastError());
        return 1;
    }
    if (listen(s, 1) == SOCKET_ERROR) {
        std::printf("listen %d\n", WSAGetLastError());
        return 1;
    }
    std::printf("bound\n");
    closesocket(s);
    return 0;
}
