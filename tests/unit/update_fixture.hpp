/*
 * Provides scratch folders, minisign key pairs with signing, and a loopback HTTPS server whose
 * answers a test scripts through routes.json and whose received requests it reads back from
 * requests.jsonl. Each tool runs through the shell, and a failing command throws with the
 * command's text. HttpsServer first makes a CA and a server certificate, then forks the Python
 * server, waits for it to publish its port, and points SSL_CERT_FILE at the CA until it is
 * destroyed.
 */
#pragma once
// Real tools for the updater's tests: minisign key pairs and signatures, and a loopback HTTPS
// server (python3's http.server behind TLS) with a throwaway CA made by openssl.

#include <sodium.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace velorin::testing {

namespace fs = std::filesystem;

// Reads the whole file as bytes; a file that cannot be opened gives an empty string.
inline std::string slurp_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Creates or truncates the file, and binary mode writes the bytes unchanged.
inline void write_file(const fs::path& path, std::string_view content) {
    std::ofstream(path, std::ios::binary) << content;
}

inline void run_or_throw(const std::string& command) {
    // Any nonzero status from the shell, including a tool that is not installed, throws.
    if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

inline std::string base64(std::string_view bytes) {
    // The buffer is sized by libsodium for the standard alphabet with padding.
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                      bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    out.pop_back();  // the terminating NUL
    return out;
}

// Owns a fresh folder under the system temp directory and removes it with its contents on
// destruction; copying is disabled so only one owner removes it.
class TempDir {
public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "velorin-update-test-XXXXXX").string();
        // mkdtemp replaces the XXXXXX in the string's own buffer, so pattern holds the real name
        // afterwards.
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
        path_ = pattern;
    }
    ~TempDir() {
        // The error_code overload keeps the destructor from throwing when removal fails.
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    [[nodiscard]] const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

/// A password-less key pair made by the minisign program.
class MinisignKey {
public:
    explicit MinisignKey(const fs::path& folder) : folder_(folder) {
        fs::create_directories(folder);
        // -W leaves the secret key without a password and -f overwrites existing key files; paths
        // are single-quoted for the shell.
        run_or_throw("minisign -G -W -f -p '" + pub().string() + "' -s '" + sec().string() +
                     "' >/dev/null 2>&1");
    }
    [[nodiscard]] fs::path pub() const { return folder_ / "key.pub"; }
    [[nodiscard]] fs::path sec() const { return folder_ / "key.sec"; }
    /// The settings form: base64 of the public-key file.
    [[nodiscard]] std::string pubkey_base64() const { return base64(slurp_file(pub())); }

    /// The base64 of the ".sig" file of `data`; `legacy` makes an "Ed" signature.
    [[nodiscard]] std::string sign(std::string_view data, const std::string& trusted_comment = "test",
                                   bool legacy = false) const {
        // Each call signs a new payload file named payload-0, payload-1 and so on, with counter_
        // mutable so that a const key can number them.
        const fs::path file = folder_ / ("payload-" + std::to_string(counter_++));
        write_file(file, data);
        // The trusted comment is placed inside single quotes, so it must not contain one.
        run_or_throw("minisign -S " + std::string(legacy ? "-l " : "") + "-s '" + sec().string() +
                     "' -m '" + file.string() + "' -t '" + trusted_comment + "' >/dev/null 2>&1");
        // minisign writes the signature next to the payload with a .minisig suffix, and the whole
        // file is encoded, not just one line of it.
        return base64(slurp_file(file.string() + ".minisig"));
    }

private:
    fs::path folder_;
    mutable int counter_ = 0;
};

/// Serves the answers of routes.json; every request is logged to requests.jsonl.
inline constexpr std::string_view kServerScript = R"PY(
import base64, http.server, json, os, ssl, sys, time
folder = sys.argv[1]
class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *args):
        pass
    def do_GET(self):
        with open(os.path.join(folder, "requests.jsonl"), "a") as log:
            log.write(json.dumps({"path": self.path, "headers": [[k, v] for k, v in self.headers.items()]}) + "\n")
        with open(os.path.join(folder, "routes.json")) as f:
            routes = json.load(f)
        route = routes.get(self.path, {"status": 404, "body": ""})
        body = base64.b64decode(route.get("body64", "")) if "body64" in route else route.get("body", "").encode()
        body *= route.get("repeat", 1)
        if route.get("mode") == "silent":
            # Takes the request and never answers it.
            time.sleep(30)
            return
        self.send_response(route.get("status", 200))
        for name, value in route.get("headers", []):
            self.send_header(name, value)
        mode = route.get("mode", "length")
        if mode == "length":
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
        elif mode == "close":
            # No Content-Length: the end of the connection ends the body.
            self.send_header("Connection", "close")
            self.end_headers()
            for i in range(0, len(body), 1000):
                self.wfile.write(body[i:i + 1000])
                self.wfile.flush()
            self.close_connection = True
        elif mode == "truncate":
            self.send_header("Content-Length", str(len(body) + 1000))
            self.end_headers()
            self.wfile.write(body)
            self.wfile.flush()
            self.close_connection = True
        elif mode == "hang":
            self.end_headers()
            time.sleep(30)
        elif mode == "trickle":
            # The first half at once, then one byte a second.
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            half = len(body) // 2
            self.wfile.write(body[:half])
            self.wfile.flush()
            for i in range(half, min(len(body), half + 30)):
                time.sleep(1)
                self.wfile.write(body[i:i + 1])
                self.wfile.flush()
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(os.path.join(folder, "server.pem"), os.path.join(folder, "server.key"))
server.socket = context.wrap_socket(server.socket, server_side=True)
with open(os.path.join(folder, "port.tmp"), "w") as f:
    f.write(str(server.server_address[1]))
os.rename(os.path.join(folder, "port.tmp"), os.path.join(folder, "port"))
server.serve_forever()
)PY";

/// A loopback HTTPS server for 127.0.0.1, trusted through SSL_CERT_FILE for the test's run.
class HttpsServer {
public:
    explicit HttpsServer(const fs::path& folder) : folder_(folder) {
        fs::create_directories(folder);
        const std::string f = "'" + folder.string() + "'";
        run_or_throw("cd " + f +
                     " && openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj '/CN=Velorin Test CA' "
                     "-keyout ca.key -out ca.pem -addext basicConstraints=critical,CA:TRUE "
                     "-addext keyUsage=critical,keyCertSign >/dev/null 2>&1"
                     " && openssl req -newkey rsa:2048 -nodes -subj '/CN=127.0.0.1' -keyout server.key "
                     "-out server.csr >/dev/null 2>&1"
                     " && printf 'subjectAltName=IP:127.0.0.1\\nextendedKeyUsage=serverAuth\\n' > ext.cnf"
                     " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
                     "-days 2 -extfile ext.cnf -out server.pem >/dev/null 2>&1");
        write_file(folder / "server.py", kServerScript);
        // An empty table at the start makes every path answer 404 with an empty body.
        routes(nlohmann::json::object());
        pid_ = ::fork();
        // The child replaces itself with python3, given the script and the folder; 127 is its exit
        // status if exec fails.
        if (pid_ == 0) {
            ::execl("/usr/bin/python3", "python3", (folder / "server.py").c_str(), folder.c_str(),
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // Waits up to 200 times 25 ms, five seconds; the script renames port.tmp to port only
        // after writing it, so a port file that exists is complete.
        for (int i = 0; i < 200 && !fs::exists(folder / "port"); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        port_ = slurp_file(folder / "port");
        // A missing port file reads as empty, which is how a server that never started is
        // detected.
        if (port_.empty()) throw std::runtime_error("the HTTPS server did not start");
        ::setenv("SSL_CERT_FILE", (folder / "ca.pem").c_str(), 1);
    }
    // SIGTERM ends the Python process, and waitpid reaps it before the CA setting is removed from
    // the environment.
    ~HttpsServer() {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        ::unsetenv("SSL_CERT_FILE");
    }
    HttpsServer(const HttpsServer&) = delete;
    HttpsServer& operator=(const HttpsServer&) = delete;

    // path is appended right after the port, so it should start with '/'.
    [[nodiscard]] std::string url(std::string_view path) const {
        return "https://127.0.0.1:" + port_ + std::string(path);
    }
    [[nodiscard]] const std::string& port() const { return port_; }
    /// {path: {status, body | body64, repeat, headers: [[n, v]],
    ///         mode: length|close|truncate|hang|silent|trickle}}
    void routes(const nlohmann::json& table) const { write_file(folder_ / "routes.json", table.dump()); }
    // Returns one JSON object per logged GET, each with its path and header pairs, in the order
    // they were written; the script logs before looking up the route, so silent and unknown paths
    // appear too. The script rereads routes.json on every request, so routes can be changed while
    // the server runs.
    [[nodiscard]] std::vector<nlohmann::json> requests() const {
        std::vector<nlohmann::json> out;
        std::ifstream in(folder_ / "requests.jsonl");
        for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
        return out;
    }

private:
    fs::path folder_;
    pid_t pid_ = -1;
    // The decimal text the script wrote, used as is in url().
    std::string port_;
};

}  // namespace velorin::testing
