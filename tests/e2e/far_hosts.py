"""The far hosts of the namespace scenarios and the client that talks to them, as scripts run
with the namespace's python: a TCP server on 8080 and UDP echo servers on 5353 in the far
namespace, and one client action per run in the client namespace."""

import textwrap

# The far hosts. TCP on 8080, one command line per connection:
#   PEER         answer the peer address the server sees, then close
#   SINK         read to the end of stream, answer "<length> <sha256>", close (half-close)
#   SOURCE n     send n bytes of a fixed pattern, close
#   ECHO         echo until the end of stream
# UDP on 5353: answer "<peer>|" + the datagram.
# The fixed byte pattern both sides of a transfer compare.
PATTERN = textwrap.dedent("""
    def pattern(n):
        block = bytes(range(256)) * 256
        out = bytearray()
        while len(out) < n:
            out += block
        return bytes(out[:n])
    """)

FAR_SERVER = PATTERN + textwrap.dedent("""
    import hashlib, socket, socketserver, sys, threading


    class Tcp(socketserver.StreamRequestHandler):
        def handle(self):
            line = self.rfile.readline().decode().split()
            if not line:
                return
            peer = self.client_address[0].removeprefix("::ffff:")
            if line[0] == "PEER":
                self.wfile.write(peer.encode())
            elif line[0] == "SINK":
                h, n = hashlib.sha256(), 0
                while True:
                    b = self.rfile.read1(65536)
                    if not b:
                        break
                    h.update(b); n += len(b)
                self.wfile.write(f"{n} {h.hexdigest()}".encode())
            elif line[0] == "SOURCE":
                self.wfile.write(pattern(int(line[1])))
            elif line[0] == "ECHO":
                while True:
                    b = self.rfile.read1(65536)
                    if not b:
                        break
                    self.wfile.write(b); self.wfile.flush()

    class Server(socketserver.ThreadingTCPServer):
        address_family = socket.AF_INET6
        allow_reuse_address = True
        daemon_threads = True
        def server_bind(self):
            self.socket.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
            super().server_bind()

    # One socket per address: a wildcard socket would answer from the route's address, not the
    # one the datagram was sent to, and the engine rightly drops such answers.
    def udp(host):
        s = socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET, socket.SOCK_DGRAM)
        s.bind((host, 5353))
        while True:
            data, addr = s.recvfrom(65535)
            s.sendto(addr[0].encode() + b"|" + data, addr)

    for host in sys.argv[1:]:
        threading.Thread(target=udp, args=(host,), daemon=True).start()
    srv = Server(("::", 8080), Tcp)
    print("ready", flush=True)
    srv.serve_forever()
    """)

# Runs one client action in the client namespace and prints its result as JSON.
CLIENT = PATTERN + textwrap.dedent("""
    import hashlib, json, socket, sys, time


    def connect(host, port=8080):
        fam = socket.AF_INET6 if ":" in host else socket.AF_INET
        s = socket.socket(fam, socket.SOCK_STREAM)
        s.settimeout(20)
        s.connect((host, port))
        return s

    def read_all(s):
        out = bytearray()
        while True:
            b = s.recv(1 << 20)
            if not b:
                return bytes(out)
            out += b

    def run(action, host, *args):
        try:
            if action == "peer":
                s = connect(host); s.sendall(b"PEER\\n"); return read_all(s).decode()
            if action == "sink":
                n = int(args[0]); data = pattern(n)
                s = connect(host); s.sendall(b"SINK\\n" + data); s.shutdown(socket.SHUT_WR)
                got = read_all(s).decode()
                return got == f"{n} {hashlib.sha256(data).hexdigest()}" or got
            if action == "source":
                n = int(args[0]); s = connect(host); s.sendall(f"SOURCE {n}\\n".encode())
                got = read_all(s)
                return got == pattern(n) or f"{len(got)} bytes, differ"
            if action == "connect":
                s = connect(host, int(args[0])); s.close(); return "connected"
            if action == "udp":
                fam = socket.AF_INET6 if ":" in host else socket.AF_INET
                s = socket.socket(fam, socket.SOCK_DGRAM); s.settimeout(3)
                port = int(args[0]) if args else 5353
                for _ in range(3):
                    s.sendto(b"hello", (host, port))
                    try:
                        data, addr = s.recvfrom(65535)
                        return [addr[0], addr[1], data.decode()]
                    except socket.timeout:
                        continue
                return "timeout"
            if action == "dns_tcp":
                # One message framed as DNS over TCP frames it: a two-byte length first.
                s = connect(host, 53); s.sendall(b"\\x00\\x05query")
                got = b""
                while len(got) < 2 or len(got) < 2 + int.from_bytes(got[:2], "big"):
                    b = s.recv(100)
                    if not b:
                        return "closed"
                    got += b
                return got[2:].decode()
            if action == "ping":
                s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM, socket.IPPROTO_ICMP)
                s.settimeout(3)
                for seq in range(3):
                    s.sendto(bytes([8, 0, 0, 0, 0, 0, 0, seq]) + b"tavro", (host, 0))
                    try:
                        data, addr = s.recvfrom(1500)
                        return [addr[0], data[0], data[8:].decode()]
                    except socket.timeout:
                        continue
                return "timeout"
            if action == "hold":
                # Keeps one echo connection open until its peer ends it; reports how it ended.
                s = connect(host); s.sendall(b"ECHO\\nx"); s.recv(1)
                print(json.dumps("open"), flush=True)
                s.settimeout(30)
                try:
                    return "eof" if s.recv(1) == b"" else "data"
                except OSError as e:
                    return type(e).__name__
        except OSError as e:
            return type(e).__name__
        return "unknown action"

    print(json.dumps(run(*sys.argv[1:])), flush=True)
    """)
