// The Win32 half of connection.h: TCP through Winsock (started for each
// connection and cleaned up when it closes, so that nothing is global),
// every wait a select; COM ports through CreateFileW, their waits set by
// COMMTIMEOUTS.
#include "platform/connection.h"
#include "platform/tcp_target.h"
#include "platform/windows/wide_api.h"

#include <cerrno>
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

struct Connection {
    bool is_socket;
    SOCKET socket;
    HANDLE device;
    long long timeouts_ms;  // the wait the device's COMMTIMEOUTS hold now; -2 before the first
                            // transfer, -1 for "return at once"
};

namespace {

// The errno nearest to a Winsock or Win32 error.
int errno_of_socket_error(DWORD code)
{
    switch (code) {
    case WSAECONNREFUSED: return ECONNREFUSED;
    case WSAETIMEDOUT: return ETIMEDOUT;
    case WSAECONNRESET: return ECONNRESET;
    case WSAECONNABORTED: return ECONNABORTED;
    case WSAENETUNREACH: return ENETUNREACH;
    case WSAEHOSTUNREACH: return EHOSTUNREACH;
    case WSAEADDRNOTAVAIL: return EADDRNOTAVAIL;
    case WSAENETDOWN: return ENETDOWN;
    case WSAENOTCONN: return ENOTCONN;
    case WSAENOBUFS: return ENOBUFS;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME: return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION: return EACCES;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY: return ENOMEM;
    default: return EIO;
    }
}

// The system's words for code, in UTF-8, without the closing line end.
std::string words_of(DWORD code)
{
    wchar_t* text = nullptr;
    DWORD length = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                      FORMAT_MESSAGE_IGNORE_INSERTS,
                                  nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string words = length > 0 ? utf8_of(text) : "error " + std::to_string(code);
    LocalFree(text);
    while (!words.empty() && (words.back() == '\n' || words.back() == '\r' || words.back() == ' ' ||
                              words.back() == '.'))
        words.pop_back();
    return words;
}

void set_error(ConnectionError* error, ConnectionStep step, DWORD code)
{
    error->step = step;
    error->code = errno_of_socket_error(code);
    error->words = words_of(code);
}

// A failure that means the peer is gone: a reset or aborted socket, or a
// COM port whose device was removed.
bool peer_gone(DWORD code)
{
    return code == WSAECONNRESET || code == WSAECONNABORTED || code == WSAESHUTDOWN || code == WSAENOTCONN ||
           code == ERROR_DEVICE_REMOVED || code == ERROR_BAD_COMMAND || code == ERROR_OPERATION_ABORTED ||
           code == ERROR_ACCESS_DENIED || code == ERROR_GEN_FAILURE;
}

// Waits at most timeout_ms for the socket to become readable (or, with
// write, writable): 1 when it is, 0 when the time ran out, -1 on failure.
// A failed connect shows in the exception set.
int wait_for(SOCKET s, bool write, int timeout_ms)
{
    fd_set ready, failed;
    FD_ZERO(&ready);
    FD_ZERO(&failed);
    FD_SET(s, &ready);
    FD_SET(s, &failed);
    struct timeval wait = {timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    int count = select(0, write ? nullptr : &ready, write ? &ready : nullptr, &failed, &wait);
    return count == SOCKET_ERROR ? -1 : count > 0 ? 1 : 0;
}

// Connects the non-blocking socket s to address, waiting at most
// timeout_ms: 0, or the Winsock error of the failure.
DWORD connect_within(SOCKET s, const struct addrinfo* address, int timeout_ms)
{
    if (connect(s, address->ai_addr, static_cast<int>(address->ai_addrlen)) == 0)
        return 0;
    DWORD failure = static_cast<DWORD>(WSAGetLastError());
    if (failure != WSAEWOULDBLOCK)
        return failure;
    int ready = wait_for(s, true, timeout_ms);
    if (ready < 0)
        return static_cast<DWORD>(WSAGetLastError());
    if (ready == 0)
        return WSAETIMEDOUT;
    int code = 0;
    int size = sizeof code;
    if (getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&code), &size) != 0)
        return static_cast<DWORD>(WSAGetLastError());
    return static_cast<DWORD>(code);
}

Connection* open_tcp(const TargetName& name, int timeout_ms, ConnectionError* error)
{
    WSADATA data;
    int started = WSAStartup(MAKEWORD(2, 2), &data);
    if (started != 0) {
        set_error(error, ConnectionStep::connect, static_cast<DWORD>(started));
        return nullptr;
    }
    struct addrinfo* addresses = nullptr;
    int resolved = resolve_tcp_target(name, &addresses);
    if (resolved != 0) {
        error->step = ConnectionStep::resolve;
        error->code = 0;
        error->words = words_of(static_cast<DWORD>(resolved));
        WSACleanup();
        return nullptr;
    }
    DWORD failure = WSAEADDRNOTAVAIL;
    for (struct addrinfo* address = addresses; address; address = address->ai_next) {
        SOCKET s = socket(address->ai_family, address->ai_socktype, address->ai_protocol);
        if (s == INVALID_SOCKET) {
            failure = static_cast<DWORD>(WSAGetLastError());
            continue;
        }
        u_long non_blocking = 1;
        ioctlsocket(s, FIONBIO, &non_blocking);
        failure = connect_within(s, address, timeout_ms);
        if (failure == 0) {
            BOOL one = TRUE;
            setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
            freeaddrinfo(addresses);
            return new Connection{true, s, INVALID_HANDLE_VALUE, -2};
        }
        closesocket(s);
    }
    freeaddrinfo(addresses);
    set_error(error, ConnectionStep::connect, failure);
    WSACleanup();
    return nullptr;
}

// COM1 to COM9 open by their names; from COM10 on only in the device
// namespace, \\.\COM10, where every port is, so a bare COMn gets the prefix.
std::wstring device_path(const std::string& device)
{
    std::wstring path = wide_of(device.c_str());
    if (path.compare(0, 4, L"\\\\.\\") == 0 || path.find_first_of(L"\\/") != std::wstring::npos)
        return path;
    return L"\\\\.\\" + path;
}

Connection* open_serial(const TargetName& name, ConnectionError* error)
{
    HANDLE device = CreateFileW(device_path(name.device).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    if (device == INVALID_HANDLE_VALUE) {
        set_error(error, ConnectionStep::open_device, GetLastError());
        return nullptr;
    }
    // Raw bytes at the speed the port already has: 8 data bits, no parity,
    // one stop bit, no software flow control, no byte dropped or replaced;
    // DTR on, as opening a terminal device on Linux sets it.
    DCB state = {};
    state.DCBlength = sizeof state;
    if (!GetCommState(device, &state)) {
        set_error(error, ConnectionStep::set_up_device, GetLastError());
        CloseHandle(device);
        return nullptr;
    }
    state.fBinary = TRUE;
    state.fParity = FALSE;
    state.ByteSize = 8;
    state.Parity = NOPARITY;
    state.StopBits = ONESTOPBIT;
    state.fOutX = FALSE;
    state.fInX = FALSE;
    state.fErrorChar = FALSE;
    state.fNull = FALSE;
    state.fAbortOnError = FALSE;
    state.fDtrControl = DTR_CONTROL_ENABLE;
    if (!SetCommState(device, &state)) {
        set_error(error, ConnectionStep::set_up_device, GetLastError());
        CloseHandle(device);
        return nullptr;
    }
    // Bytes left from an earlier session would read as answers to this one.
    PurgeComm(device, PURGE_RXCLEAR);
    return new Connection{false, INVALID_SOCKET, device, -2};
}

// Sets the port's waits: with wait_ms -1 a read returns at once with what
// has arrived; otherwise a read returns when the bytes asked for have come,
// or after wait_ms, and a write gives up after wait_ms. Plain total
// timeouts, which every COM port driver keeps to.
bool set_device_timeouts(Connection* connection, int wait_ms)
{
    if (connection->timeouts_ms == wait_ms)
        return true;
    COMMTIMEOUTS timeouts = {};
    if (wait_ms < 0) {
        timeouts.ReadIntervalTimeout = MAXDWORD;
    } else {
        timeouts.ReadTotalTimeoutConstant = static_cast<DWORD>(wait_ms > 0 ? wait_ms : 1);
        timeouts.WriteTotalTimeoutConstant = static_cast<DWORD>(wait_ms > 0 ? wait_ms : 1);
    }
    if (!SetCommTimeouts(connection->device, &timeouts))
        return false;
    connection->timeouts_ms = wait_ms;
    return true;
}

// The bytes that have arrived at the port and wait to be read.
bool bytes_waiting(HANDLE device, DWORD* count)
{
    DWORD errors = 0;
    COMSTAT state = {};
    if (!ClearCommError(device, &errors, &state))
        return false;
    *count = state.cbInQue;
    return true;
}

// A read of a COM port: when nothing has arrived, one byte waited for at
// most timeout_ms; then what else has arrived, at once.
bool read_device(Connection* connection, unsigned char* buffer, DWORD capacity, int timeout_ms, DWORD* got)
{
    *got = 0;
    DWORD waiting = 0;
    if (!bytes_waiting(connection->device, &waiting))
        return false;
    if (waiting == 0) {
        if (!set_device_timeouts(connection, timeout_ms) || !ReadFile(connection->device, buffer, 1, got, nullptr))
            return false;
        if (*got == 0 || capacity == 1 || !bytes_waiting(connection->device, &waiting) || waiting == 0)
            return true;
    }
    DWORD more = 0;
    DWORD room = capacity - *got;
    if (!set_device_timeouts(connection, -1) ||
        !ReadFile(connection->device, buffer + *got, waiting < room ? waiting : room, &more, nullptr))
        return false;
    *got += more;
    return true;
}

TransferStatus device_failure(ConnectionError* error, ConnectionStep step)
{
    DWORD code = GetLastError();
    set_error(error, step, code);
    return peer_gone(code) ? TransferStatus::closed : TransferStatus::failed;
}

TransferStatus socket_failure(ConnectionError* error, ConnectionStep step)
{
    DWORD code = static_cast<DWORD>(WSAGetLastError());
    set_error(error, step, code);
    return peer_gone(code) ? TransferStatus::closed : TransferStatus::failed;
}

// After a send or recv that moved nothing: true once the socket is ready
// for writing (write) or reading again, to try again; else false with the
// status to end with.
bool ready_again(const Connection* connection, bool write, int timeout_ms, ConnectionStep step,
                 ConnectionError* error, TransferStatus* status)
{
    int ready = -1;
    if (WSAGetLastError() == WSAEWOULDBLOCK)
        ready = wait_for(connection->socket, write, timeout_ms);
    *status = ready < 0 ? socket_failure(error, step) : TransferStatus::timed_out;
    return ready > 0;
}

}  // namespace

Connection* open_connection(const char* target, int timeout_ms, ConnectionError* error)
{
    TargetName name;
    if (!parse_target(target, &name)) {
        error->step = ConnectionStep::connect;
        error->code = EINVAL;
        error->words = "Invalid argument";
        return nullptr;
    }
    return name.kind == TargetKind::tcp ? open_tcp(name, timeout_ms, error) : open_serial(name, error);
}

TransferStatus write_connection(Connection* connection, const unsigned char* data, size_t size, int timeout_ms,
                                ConnectionError* error)
{
    while (size > 0) {
        int piece = size > 0x10000 ? 0x10000 : static_cast<int>(size);
        if (!connection->is_socket) {
            DWORD wrote = 0;
            if (!set_device_timeouts(connection, timeout_ms) ||
                !WriteFile(connection->device, data, static_cast<DWORD>(piece), &wrote, nullptr))
                return device_failure(error, ConnectionStep::write);
            if (wrote == 0)
                return TransferStatus::timed_out;
            data += wrote;
            size -= wrote;
            continue;
        }
        int wrote = send(connection->socket, reinterpret_cast<const char*>(data), piece, 0);
        if (wrote > 0) {
            data += wrote;
            size -= static_cast<size_t>(wrote);
            continue;
        }
        TransferStatus status;
        if (!ready_again(connection, true, timeout_ms, ConnectionStep::write, error, &status))
            return status;
    }
    return TransferStatus::done;
}

TransferStatus read_connection(Connection* connection, unsigned char* buffer, size_t capacity, int timeout_ms,
                               size_t* received, ConnectionError* error)
{
    *received = 0;
    int piece = capacity > 0x10000 ? 0x10000 : static_cast<int>(capacity);
    if (!connection->is_socket) {
        DWORD got = 0;
        if (!read_device(connection, buffer, static_cast<DWORD>(piece), timeout_ms, &got))
            return device_failure(error, ConnectionStep::read);
        *received = got;
        return got > 0 ? TransferStatus::done : TransferStatus::timed_out;
    }
    for (;;) {
        int got = recv(connection->socket, reinterpret_cast<char*>(buffer), piece, 0);
        if (got > 0) {
            *received = static_cast<size_t>(got);
            return TransferStatus::done;
        }
        if (got == 0)
            return TransferStatus::closed;
        TransferStatus status;
        if (!ready_again(connection, false, timeout_ms, ConnectionStep::read, error, &status))
            return status;
    }
}

void close_connection(Connection* connection)
{
    if (!connection)
        return;
    if (connection->is_socket) {
        closesocket(connection->socket);
        WSACleanup();
    } else {
        CloseHandle(connection->device);
    }
    delete connection;
}
