#!/usr/bin/python3
"""A small GDB remote serial protocol server for the tests of the reading
client: it serves the bytes of a file as target memory at a base address,
and misbehaves on demand as real servers do (damaged checksums, run-length
encoded answers, E replies, a lying or missing qCRC, a closed connection,
silence, a small PacketSize or none, the no-ack mode, a stop notice on
connect, console output before answers). It logs every packet it receives
(and every acknowledgement) to a file, one a line, so that a test can tell
what the client sent.

It listens on 127.0.0.1, prints "port N" once listening, and serves one
connection after another until it has served --connections of them (or
forever). Python 3's standard library only.
"""

import argparse
import socket
import zlib

RESERVED = b"#$}*"


def checksum(data):
    return b"%02x" % (sum(data) & 0xFF)


# Each byte with its bits in the opposite order.
BITS_REVERSED = bytes(int("{:08b}".format(b)[::-1], 2) for b in range(256))


def crc_mpeg2(data):
    """The CRC of qCRC: polynomial 0x04C11DB7, register from 0xFFFFFFFF,
    not reflected, no final XOR. It is the reflected CRC of zlib over the
    bytes with their bits reversed, its register reversed back: zlib's
    speed for the large ranges the tests ask for."""
    reflected = zlib.crc32(data.translate(BITS_REVERSED)) ^ 0xFFFFFFFF
    return int("{:032b}".format(reflected)[::-1], 2)


def run_length_encoded(data):
    """Runs of four or more equal bytes as the byte, '*' and a count
    character 29 above the repeats, never '#' or '$' (counts 6 and 7)."""
    out = bytearray()
    i = 0
    while i < len(data):
        run = 1
        while i + run < len(data) and data[i + run] == data[i] and run < 98:
            run += 1
        repeats = run - 1
        if repeats in (6, 7):
            repeats = 5
        out.append(data[i])
        if repeats >= 3:
            out += b"*" + bytes([repeats + 29])
            i += repeats + 1
        else:
            i += 1
    return bytes(out)


def escaped(data):
    out = bytearray()
    for byte in data:
        if byte in RESERVED:
            out += bytes([0x7D, byte ^ 0x20])
        else:
            out.append(byte)
    return bytes(out)


class NoLog:
    def write(self, text):
        pass

    def flush(self):
        pass


class Session:
    """One connection: reads the client's packets and answers them."""

    def __init__(self, conn, options, memory, log):
        self.conn = conn
        self.options = options
        self.memory = memory
        self.log = log
        self.pending = b""
        self.no_ack = False
        self.silent = False

    def note(self, text):
        self.log.write(text + "\n")
        self.log.flush()

    def byte(self):
        if not self.pending:
            self.pending = self.conn.recv(65536)
            if not self.pending:
                raise EOFError
        b, self.pending = self.pending[0], self.pending[1:]
        return b

    def next_packet(self):
        """The next packet's data; acknowledgements are logged on the way."""
        while True:
            b = self.byte()
            if b in b"+-":
                self.note(chr(b))
                continue
            if b == 0x03:
                self.note("^C")
                continue
            if b != ord("$"):
                continue
            data = bytearray()
            while True:
                b = self.byte()
                if b == ord("#"):
                    break
                data.append(b)
            sent = bytes([self.byte(), self.byte()])
            if sent != checksum(data):
                self.note("damaged " + data.decode("latin-1"))
                if not self.no_ack and not self.silent:
                    self.conn.sendall(b"-")
                continue
            self.note(data.decode("latin-1"))
            if not self.no_ack and not self.silent:
                self.conn.sendall(b"+")
            return bytes(data)

    def wait_for_ack(self, frame):
        """In ack mode: '+' takes the answer, '-' asks for it again."""
        while not self.no_ack:
            b = self.byte()
            if b == ord("+"):
                self.note("+")
                return
            if b == ord("-"):
                self.note("-")
                self.conn.sendall(frame)
                continue
            # A packet before the acknowledgement: keep it for next_packet.
            self.pending = bytes([b]) + self.pending
            return

    def send(self, data, damaged=False):
        if self.silent:
            return
        body = escaped(data)
        if self.options.rle:
            body = run_length_encoded(body)
        frame = b"$" + body + b"#" + checksum(body)
        if damaged and not self.no_ack:
            bad = (int(checksum(body), 16) + 1) & 0xFF
            self.conn.sendall(b"$" + body + b"#" + b"%02x" % bad)
            b = self.byte()
            self.note(chr(b) if b in b"+-" else "after damaged: %r" % b)
        self.conn.sendall(frame)
        self.wait_for_ack(frame)

    def send_unasked(self, data):
        frame = b"$" + data + b"#" + checksum(data)
        self.conn.sendall(frame)
        self.wait_for_ack(frame)

    def answer_before(self):
        if self.options.console:
            self.send_unasked(b"O" + b"reading\n".hex().encode())
        if self.options.notification:
            self.conn.sendall(b"%Stop:T05thread:01;#" + checksum(b"Stop:T05thread:01;"))

    def read_limit(self):
        size = self.options.packet_size
        return size // 2 if size else 0x200

    def in_range(self, start, length, at):
        return at is not None and start <= at < start + length

    def memory_answer(self, address, length):
        options = self.options
        if length > self.read_limit():
            # As a server whose buffers are too small for the answer.
            self.note("read over the server's limit")
            raise EOFError
        if self.in_range(address, length, options.close_at):
            raise EOFError
        if self.in_range(address, length, options.silent_at):
            self.silent = True
            return None
        if self.in_range(address, length, options.error_at):
            return b"E01"
        offset = address - options.base
        if offset < 0 or offset >= len(self.memory):
            return b"E01"
        if options.short:
            length = min(length, options.short)
        return self.memory[offset : offset + length].hex().encode()

    def crc_answer(self, address, length):
        mode = self.options.crc
        if mode == "none":
            return b""
        if mode == "one":
            return b"C1"
        offset = address - self.options.base
        if offset < 0 or offset + length > len(self.memory):
            return b"E01"
        crc = crc_mpeg2(self.memory[offset : offset + length])
        if mode == "wrong":
            crc ^= 0x00010000
        return b"C%x" % crc

    def serve(self):
        options = self.options
        if options.stop_on_connect:
            self.send_unasked(b"T05thread:01;")
        while True:
            packet = self.next_packet()
            if self.silent:
                continue
            if packet.startswith(b"qSupported"):
                features = []
                if options.packet_size:
                    features.append(b"PacketSize=%x" % options.packet_size)
                if options.no_ack:
                    features.append(b"QStartNoAckMode+")
                features.append(b"qXfer:features:read+")
                self.send(b";".join(features))
            elif packet == b"QStartNoAckMode" and options.no_ack:
                self.send(b"OK")
                self.no_ack = True
            elif packet == b"?":
                self.send(b"T05thread:01;")
            elif packet.startswith(b"m"):
                address, length = (int(x, 16) for x in packet[1:].split(b","))
                answer = self.memory_answer(address, length)
                if answer is not None:
                    self.answer_before()
                    self.send(answer, damaged=options.bad_checksum)
            elif packet.startswith(b"qCRC:"):
                address, length = (int(x, 16) for x in packet[5:].split(b","))
                self.answer_before()
                self.send(self.crc_answer(address, length))
            elif packet == b"D" or packet.startswith(b"D;"):
                self.send(b"OK")
                return
            else:
                self.send(b"")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    number = lambda text: int(text, 0)
    parser.add_argument("--memory", required=True, help="the file whose bytes are the target's memory")
    parser.add_argument("--base", type=number, default=0, help="the address of its first byte")
    parser.add_argument("--port", type=int, default=0, help="the port to listen on (default: any free one)")
    parser.add_argument("--log", default=None, help="append each packet received to this file")
    parser.add_argument("--connections", type=int, default=0, help="serve this many, then exit (default: no end)")
    parser.add_argument("--packet-size", type=number, default=0x1000,
                        help="the PacketSize offered; 0 offers none (reads over 0x200 then end the connection)")
    parser.add_argument("--no-ack", action="store_true", help="offer QStartNoAckMode+")
    parser.add_argument("--bad-checksum", action="store_true", help="damage the first answer to each m once")
    parser.add_argument("--rle", action="store_true", help="run-length encode the answers")
    parser.add_argument("--error-at", type=number, help="answer E01 to reads that reach this address")
    parser.add_argument("--close-at", type=number, help="close the connection at a read that reaches this address")
    parser.add_argument("--silent-at", type=number, help="answer nothing more from a read that reaches this address")
    parser.add_argument("--short", type=number, default=0, help="answer at most this many bytes to each m")
    parser.add_argument("--crc", choices=["right", "wrong", "one", "none"], default="right",
                        help="qCRC answers right, wrongly, always 1, or empty (unsupported)")
    parser.add_argument("--stop-on-connect", action="store_true", help="send a stop reply unasked on connect")
    parser.add_argument("--console", action="store_true", help="send O console output before each answer")
    parser.add_argument("--notification", action="store_true", help="send a %%Stop notification before each answer")
    options = parser.parse_args()
    with open(options.memory, "rb") as f:
        memory = f.read()
    log = open(options.log, "a") if options.log else NoLog()

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", options.port))
    listener.listen(1)
    print("port %d" % listener.getsockname()[1], flush=True)
    served = 0
    while not options.connections or served < options.connections:
        conn, _ = listener.accept()
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        log.write("connection\n")
        log.flush()
        try:
            Session(conn, options, memory, log).serve()
        except (EOFError, ConnectionError):
            pass
        conn.close()
        log.write("closed\n")
        log.flush()
        served += 1


if __name__ == "__main__":
    main()
