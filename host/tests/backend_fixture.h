// Test fixtures for the backend process: scratch folders, files, a fake
// runtime whose interpreter is a shell script that records how it was
// started, loopback listeners with chosen command lines, and free ports.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <curl/curl.h>

#include "core/backend_process.h"
#include "core/download.h"
#include "core/runtime_check.h"
#include "linux/process.h"
#include "test_files.h"

namespace kiv_test {

// True when GET http://127.0.0.1:<port>/status answers 200 within the time-out.
inline bool status_answers(std::uint16_t port, std::chrono::milliseconds timeout) {
    kiv::curl_global_once();
    CURL* curl = curl_easy_init();
    if (!curl) return false;
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/status";
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    curl_easy_setopt(
        curl, CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t count, void*) { return size * count; });
    long code = 0;
    const bool sent = curl_easy_perform(curl) == CURLE_OK;
    if (sent) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
    curl_easy_cleanup(curl);
    return sent && code == 200;
}

namespace fs = std::filesystem;

using kiv::test::read_file;
using kiv::test::ScratchDir;
using kiv::test::write_file;

// Runs a program to its end; answers its wait status.
inline int run_program(const std::vector<std::string>& args) {
    kiv::os::SpawnSpec spec;
    spec.program = args.front();
    spec.args = args;
    auto child = kiv::os::spawn_child(spec);
    return child ? kiv::os::wait_child(*child) : -1;
}

// A port on 127.0.0.1 that nothing listens on right now.
inline std::uint16_t free_port() {
    int port = 0;
    ::close(kiv::test::loopback_socket(false, port));
    return static_cast<std::uint16_t>(port);
}

inline bool process_alive(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }

// True while the process runs: unlike process_alive, a zombie (ended, not
// yet reaped by its parent) does not count.
inline bool process_running(pid_t pid) {
    if (pid <= 0) return false;
    const std::string text = read_file("/proc/" + std::to_string(pid) + "/stat");
    const auto paren = text.rfind(')');
    return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] != 'Z';
}

// Waits until `done` holds or the time runs out.
template <typename F>
bool eventually(F done, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done();
}

// A python3 listener on 127.0.0.1:<port> whose command line ends with
// `extra_args` (for example the path of a runtime's main.py).
struct Listener {
    kiv::os::Child child;
    pid_t pid = -1;
    Listener(std::uint16_t port, const std::vector<std::string>& extra_args) {
        kiv::os::SpawnSpec spec;
        spec.program = "/usr/bin/python3";
        spec.args = {"/usr/bin/python3", "-c",
                     "import socket, sys, time\n"
                     "s = socket.socket()\n"
                     // As the services' servers do: a connection this side
                     // closed first must not keep the port from the next server.
                     "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                     "s.bind(('127.0.0.1', int(sys.argv[1])))\n"
                     "s.listen(8)\n"
                     "s.settimeout(120)  # a listener left behind by a crashed test ends by itself\n"
                     "while True:\n"
                     "    c, _ = s.accept()\n"
                     "    c.close()\n",
                     std::to_string(port)};
        spec.args.insert(spec.args.end(), extra_args.begin(), extra_args.end());
        child = *kiv::os::spawn_child(spec);
        pid = child.pid;
        eventually([&] { return kiv::is_port_busy(port, std::chrono::milliseconds(250)); });
    }
    ~Listener() { kiv::os::kill_and_reap(child); }
};

inline bool running_as_root() { return ::geteuid() == 0; }

// What a stand-in HTTP server on a loopback port is and answers.
struct StandInSetup {
    std::string document = "{}";  // the JSON object every GET and POST gets
    std::string token{};          // with one, GET /status?challenge=C adds the proof HMAC(token, C)
    bool stranger = false;        // run as the user nobody (uid 65534): needs root
    bool wildcard = false;        // listen on [::] instead of 127.0.0.1
};

// A python3 HTTP server on <port> set up as `setup` says; every request line it
// receives goes to <folder>/requests (the folder is opened to all users).
struct StandInServer {
    kiv::os::Child child;
    fs::path requests;
    StandInServer(std::uint16_t port, const fs::path& folder, const StandInSetup& setup)
        : requests(folder / "requests") {
        fs::create_directories(folder);
        fs::permissions(folder, fs::perms::all);
        fs::permissions(folder.parent_path(), fs::perms::others_exec | fs::perms::group_exec, fs::perm_options::add);
        const std::string script =
            "import hashlib, hmac, http.server, json, os, socket, sys, threading, urllib.parse\n"
            "port, requests, document, token, wildcard = sys.argv[1:6]\n"
            "threading.Timer(120, os._exit, (0,)).start()  # left behind by a crashed test: ends by itself\n"
            "class H(http.server.BaseHTTPRequestHandler):\n"
            "    def do_GET(self):\n"
            "        with open(requests, 'a') as f: f.write(self.requestline + '\\n')\n"
            "        body = json.loads(document)\n"
            "        query = urllib.parse.parse_qs(urllib.parse.urlsplit(self.path).query)\n"
            "        if token and 'challenge' in query:\n"
            "            body['proof'] = hmac.new(token.encode(), b'kiv-status-proof:' + query['challenge'][0].encode(),\n"
            "                                     hashlib.sha256).hexdigest()\n"
            "        data = json.dumps(body).encode()\n"
            "        self.send_response(200)\n"
            "        self.send_header('Content-Type', 'application/json')\n"
            "        self.send_header('Content-Length', str(len(data)))\n"
            "        self.end_headers()\n"
            "        self.wfile.write(data)\n"
            "    do_POST = do_GET\n"
            "    def log_message(self, *args): pass\n"
            "class S(http.server.HTTPServer):\n"
            "    address_family = socket.AF_INET6 if wildcard == '1' else socket.AF_INET\n"
            "S(('::' if wildcard == '1' else '127.0.0.1', int(port)), H).serve_forever()\n";
        kiv::os::SpawnSpec run;
        if (setup.stranger) run.args = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
        run.args.insert(run.args.end(), {"/usr/bin/python3", "-c", script, std::to_string(port), requests.string(),
                                         setup.document, setup.token, setup.wildcard ? "1" : "0"});
        run.program = run.args.front();
        child = *kiv::os::spawn_child(run);
        eventually([&] { return kiv::is_port_busy(port, std::chrono::milliseconds(250)); });
    }
    // The request lines received so far.
    std::string seen() const { return read_file(requests); }
    ~StandInServer() { kiv::os::kill_and_reap(child); }
};

// A runtime under <root>/kiv/runtime that passes the integrity check; its
// venv/bin/python is a shell script that writes `record` (argv, folder,
// pid, the backend's environment variables) and then does what the file
// `fake-mode` says: "exit1", "loud" (writes to stderr, exits 3), "kill9";
// with the file `fake-grandchild`, it leaves a `sleep 300` in its process
// group (its pid in `grandchild`);
// else it answers GET /status on the port that answers_on() chose (after the
// file `go` appears when `fake-gate` exists), or, with none chosen, sleeps
// without answering.
struct FakeRuntime {
    fs::path root, runtime, resources;
    explicit FakeRuntime(const fs::path& base)
        : root(base / "data"), runtime(root / "kiv" / "runtime"), resources(base / "resources") {
        fs::create_directories(resources);
        write_file(runtime / "main.py", "print('old backend')\n");
        write_file(runtime / "venv" / "pyvenv.cfg", "home = /usr/bin\n");
        for (auto native : kiv::RUNTIME_NATIVE_FILES) write_file(kiv::runtime_site_packages(runtime) / native, "elf");
        const auto python = runtime / "venv" / "bin" / "python";
        write_file(
            python,
            "#!/bin/sh\n"
            "here=$(dirname \"$0\")/../..\n"
            "{\n"
            "  printf 'pid=%s\\n' \"$$\"\n"
            "  printf 'argv0=%s\\n' \"$0\"\n"
            "  for a in \"$@\"; do printf 'arg=%s\\n' \"$a\"; done\n"
            "  printf 'cwd=%s\\n' \"$(pwd)\"\n"
            "  /usr/bin/env | /bin/grep -E '^(PATH|VIRTUAL_ENV|PYTHON[A-Z0-9]*|HF_HUB_DISABLE_PROGRESS_BARS|KIV_BACKEND_TOKEN)='\n"
            "} > \"$here/record.tmp\"\n"
            "mv \"$here/record.tmp\" \"$here/record\"\n"
            "case \"$(cat \"$here/fake-mode\" 2>/dev/null)\" in\n"
            "  exit1) exit 1 ;;\n"
            "  loud) printf 'Traceback: boom \\303\\251\\n\\n' >&2; exit 3 ;;\n"
            "  kill9) kill -9 $$ ;;\n"
            "esac\n"
            "if [ -f \"$here/fake-grandchild\" ]; then\n"
            "  sleep 300 &\n"
            "  echo $! > \"$here/grandchild\"\n"
            "fi\n"
            "if [ -f \"$here/fake-gate\" ]; then\n"
            "  while [ ! -f \"$here/go\" ]; do sleep 0.05; done\n"
            "fi\n"
            "if [ -f \"$here/fake-port\" ]; then\n"
            "  exec /usr/bin/python3 -c \"$(cat \"$here/fake-server.py\")\" \"$(cat \"$here/fake-port\")\" \"$1\"\n"
            "fi\n"
            "exec sleep 60\n");
        // Answers GET /status with 200 on the port given as its first argument,
        // with the proof of the token in its environment (KIV_BACKEND_TOKEN)
        // when asked a challenge; the script's path follows, so that its
        // command line is a backend's.
        write_file(runtime / "fake-server.py",
                   "import hashlib, hmac, http.server, json, os, sys, urllib.parse\n"
                   "class H(http.server.BaseHTTPRequestHandler):\n"
                   "    def do_GET(self):\n"
                   "        url = urllib.parse.urlsplit(self.path)\n"
                   "        body = {}\n"
                   "        challenge = urllib.parse.parse_qs(url.query).get('challenge', [''])[0]\n"
                   "        token = os.environ.get('KIV_BACKEND_TOKEN', '')\n"
                   "        if token and challenge:\n"
                   "            body['proof'] = hmac.new(token.encode(), b'kiv-status-proof:' + challenge.encode(),\n"
                   "                                     hashlib.sha256).hexdigest()\n"
                   "        data = json.dumps(body).encode()\n"
                   "        self.send_response(200 if url.path == '/status' else 404)\n"
                   "        self.send_header('Content-Length', str(len(data)))\n"
                   "        self.end_headers()\n"
                   "        self.wfile.write(data)\n"
                   "    def log_message(self, *args):\n"
                   "        pass\n"
                   "server = http.server.HTTPServer(('127.0.0.1', int(sys.argv[1])), H)\n"
                   "print('fake backend listening', flush=True)\n"
                   "server.serve_forever()\n");
        fs::permissions(python, fs::perms::owner_all);
    }
    void mode(const std::string& m) const { write_file(runtime / "fake-mode", m); }
    // The started backend answers /status on `port`; returns the port.
    std::uint16_t answers_on(std::uint16_t port) const {
        write_file(runtime / "fake-port", std::to_string(port));
        return port;
    }
    // The record of the last start, as key -> values.
    std::multimap<std::string, std::string> record() const {
        std::multimap<std::string, std::string> out;
        std::istringstream in(read_file(runtime / "record"));
        std::string line;
        while (std::getline(in, line)) {
            auto eq = line.find('=');
            if (eq != std::string::npos) out.emplace(line.substr(0, eq), line.substr(eq + 1));
        }
        return out;
    }
    std::string one(const std::string& key) const {
        auto r = record();
        auto it = r.find(key);
        return it == r.end() ? "<missing>" : it->second;
    }
    pid_t recorded_pid() const { return static_cast<pid_t>(std::atol(one("pid").c_str())); }
};

}  // namespace kiv_test
