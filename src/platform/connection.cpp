// The target names of connection.h, and the resolution of a TCP target's
// addresses (tcp_target.h), the same on every system.
#include "platform/connection.h"
#include "platform/tcp_target.h"

#include <cstring>
#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

namespace {

// True when port is 1 to 65535 in decimal digits.
bool valid_port(const std::string& port)
{
    if (port.empty() || port.size() > 5)
        return false;
    long value = 0;
    for (char c : port) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + (c - '0');
    }
    return value >= 1 && value <= 65535;
}

}  // namespace

bool parse_target(const char* target, TargetName* name)
{
    *name = TargetName{};
    std::string text = target ? target : "";
    if (text.empty())
        return false;
    // A path names a device whatever it holds: /dev/serial/by-path/ names
    // have colons in them, and no host name starts with / or a dot.
    if (text.find(':') == std::string::npos || text[0] == '/' || text[0] == '.') {
        name->kind = TargetKind::serial;
        name->device = text;
        return true;
    }
    name->kind = TargetKind::tcp;
    if (text.compare(0, 4, "tcp:") == 0)
        text.erase(0, 4);
    size_t colon;
    if (!text.empty() && text[0] == '[') {
        size_t close = text.find(']');
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':')
            return false;
        name->host = text.substr(1, close - 1);
        colon = close + 1;
    } else {
        colon = text.rfind(':');
        if (colon == std::string::npos)
            return false;
        name->host = text.substr(0, colon);
    }
    name->port = text.substr(colon + 1);
    if (name->host.empty())
        name->host = "localhost";
    return valid_port(name->port);
}

int resolve_tcp_target(const TargetName& name, struct addrinfo** addresses)
{
    struct addrinfo hints = {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    *addresses = nullptr;
    return getaddrinfo(name.host.c_str(), name.port.c_str(), &hints, addresses);
}
