// Responses of a hostile web server to the HTTP client (Vorlan_HTTPGet,
// HTTPPost, HTTPGetFile): a loopback listener answers the worker's request
// with the input's bytes and closes.
//
// What must hold: a response with a header end gives its body - up to its
// first NUL as text into the result STRING, or byte for byte into the
// download file; one without gives the invalid-response text and leaves no
// file.  Input: byte 0 flags (bit 0 download, bit 1 POST), then the response.
//
// Every wait here follows the worker: the listener is watched for as long
// as the request runs, so a worker that a loaded machine starts late is
// still served (a fixed wait that gave up would leave its connection
// unaccepted and the worker waiting for an answer until the time-out).
// Downloads go to a memory file system where there is one, so that the
// file's flush costs no disk time.
#include "fuzz_common.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>

#include "httprequest/httprequest.h"

namespace {

int Listener(int *port) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    socklen_t len = sizeof a;
    if (bind(s, (sockaddr *)&a, sizeof a) != 0 || listen(s, 4) != 0 ||
        getsockname(s, (sockaddr *)&a, &len) != 0)
        return -1;
    *port = ntohs(a.sin_port);
    return s;
}

// Waits at most ms for fd to be readable.
bool Readable(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, ms) > 0;
}

// How long one input may wait for the worker at most, far beyond what a
// loaded machine needs; a worker that takes longer is stuck.
constexpr auto kWorkerPatience = std::chrono::seconds(120);

// The folder for downloads: the memory file system when there is one.
std::string DownloadFolder(const std::string &scratch) {
    static std::string folder;
    if (!folder.empty()) return folder;
    char dir[] = "/dev/shm/vorlan-http-fuzz-XXXXXX";
    folder = mkdtemp(dir) ? std::string(dir) + "/" : scratch;
    if (folder != scratch) atexit([] { remove((folder + "download.bin").c_str()); rmdir(folder.c_str()); });
    return folder;
}

void Fail(const char *what, const std::string &got) {
    fprintf(stderr, "http: %s (got %zu bytes: [%.200s])\n", what, got.size(), got.c_str());
    abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::World &w = fuzz::Setup();
    static int port = 0;
    static int listener = Listener(&port);
    static std::string hostText = "127.0.0.1:" + std::to_string(port);
    static STRING *result = w.eng->NewString("", 1 << 16);
    if (listener < 0) abort();
    if (size < 1) return 0;
    uint8_t flags = data[0];
    std::string response((const char *)data + 1, size - 1);
    const std::string out = DownloadFolder(w.dir) + "download.bin";
    remove(out.c_str());

    vengine::Engine *eng = w.eng;
    STRING *sHost = eng->TempString(hostText), *sPath = eng->TempString("/page?x=1");
    str_cpy(result, "unchanged");
    var refused;
    if (flags & 1) refused = Vorlan_HTTPGetFile(sHost, sPath, eng->TempString(out));
    else if (flags & 2) refused = Vorlan_HTTPPost(sHost, sPath, eng->TempString("name=anna&pass=a b"), result);
    else refused = Vorlan_HTTPGet(sHost, sPath, result);
    if (refused) Fail("the request was not started", "");

    // Serve the one connection the worker makes: the whole response, then
    // read until the worker closes (so no unread request resets the
    // connection early).  The listener is watched while the request runs.
    const auto until = std::chrono::steady_clock::now() + kWorkerPatience;
    int c = -1;
    while (c < 0) {
        if (std::chrono::steady_clock::now() > until) Fail("the worker never connected", "");
        if (Readable(listener, 10)) c = accept(listener, nullptr, nullptr);
        else if (Vorlan_HTTPBusy() == 0) break;   // it ended without a connection
    }
    if (c >= 0) {
        size_t sent = 0;
        while (sent < response.size()) {
            ssize_t n = send(c, response.data() + sent, response.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += (size_t)n;
        }
        shutdown(c, SHUT_WR);
        char sink[1024];
        for (;;) {
            if (std::chrono::steady_clock::now() > until) Fail("the worker never closed its connection", "");
            if (!Readable(c, 10)) continue;
            if (recv(c, sink, sizeof sink, 0) <= 0) break;
        }
        close(c);
    }
    // The worker's last store ends the request; the first Vorlan_HTTPBusy
    // after it hands the result over.
    while (Vorlan_HTTPBusy() != 0) {
        if (std::chrono::steady_clock::now() > until) Fail("the request never ended", "");
        usleep(250);
    }

    size_t end = response.find("\r\n\r\n");
    std::string text = result->chars ? result->chars : "";
    if (end == std::string::npos) {
        if (!(flags & 1) && text != HTTP_ERROR_RESPONSE) Fail("no header end, yet no error text", text);
        std::ifstream f(out);
        if (f.good()) Fail("no header end, yet a file", "");
    } else if (flags & 1) {
        std::ifstream f(out, std::ios::binary);
        std::string got((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        if (got != response.substr(end + 4)) Fail("the download is not the body", got);
        if (text != "unchanged") Fail("a download wrote the result STRING", text);
    } else {
        std::string body = response.substr(end + 4);
        if (text != std::string(body.c_str())) Fail("the result is not the body", text);
    }
    fuzz::EndInput();
    return 0;
}
