// The HTTP client against a small HTTP server of the test's own on loopback:
// the request bytes it receives, the results and files it delivers.
#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace {

using namespace std::chrono_literals;

const std::string kGetHeaders = "Connection: close\r\nAccept: */*\r\nUser-Agent: Mozilla/4.0\r\n";

// A one-thread HTTP server on 127.0.0.1: for each connection, in order, it
// reads one request (headers, and a body of its Content-Length), records
// it, answers the next canned response and closes.  With hold set it waits
// for Release() before answering.
class TestServer {
public:
    explicit TestServer(std::vector<std::string> responses, bool hold = false, int port = 0)
        : responses_(std::move(responses)), hold_(hold)
    {
        listen_ = socket(AF_INET, SOCK_STREAM, 0);
        int on = 1;
        setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons((uint16_t)port);
        if (bind(listen_, (sockaddr *)&a, sizeof a) != 0 || listen(listen_, 8) != 0) {
            close(listen_);
            listen_ = -1;
            return;
        }
        socklen_t len = sizeof a;
        getsockname(listen_, (sockaddr *)&a, &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { Serve(); });
    }
    ~TestServer()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
            hold_ = false;
        }
        cv_.notify_all();
        if (thread_.joinable()) thread_.join();
        if (listen_ >= 0) close(listen_);
    }
    bool Ok() const { return listen_ >= 0; }
    int Port() const { return port_; }
    std::string Host() const { return "127.0.0.1:" + std::to_string(port_); }
    void Release()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            hold_ = false;
        }
        cv_.notify_all();
    }
    std::vector<std::string> Requests()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }
    int Connections()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return connections_;
    }

private:
    void Serve()
    {
        for (size_t next = 0;; next++) {
            int c = -1;
            while (c < 0) {   // wakes every 20 ms to notice stop_
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    if (stop_) return;
                }
                pollfd p{listen_, POLLIN, 0};
                if (poll(&p, 1, 20) == 1) c = accept(listen_, nullptr, nullptr);
            }
            {
                std::lock_guard<std::mutex> lock(mutex_);
                connections_++;
            }
            std::string request = ReadRequest(c);
            std::unique_lock<std::mutex> lock(mutex_);
            requests_.push_back(request);
            cv_.wait_for(lock, 10s, [this] { return !hold_; });
            lock.unlock();
            const std::string &r = next < responses_.size() ? responses_[next] : responses_.back();
            for (size_t sent = 0; sent < r.size();) {
                ssize_t n = send(c, r.data() + sent, r.size() - sent, MSG_NOSIGNAL);
                if (n <= 0) break;   // the client gave up reading
                sent += (size_t)n;
            }
            close(c);
        }
    }
    static std::string ReadRequest(int c)
    {
        std::string in;
        char buf[4096];
        size_t want = std::string::npos;
        while (want == std::string::npos || in.size() < want) {
            pollfd p{c, POLLIN, 0};
            if (poll(&p, 1, 5000) != 1) break;
            ssize_t n = recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            in.append(buf, (size_t)n);
            size_t end = in.find("\r\n\r\n");
            if (want == std::string::npos && end != std::string::npos) {
                size_t cl = in.find("Content-Length: ");
                size_t body = cl != std::string::npos && cl < end ? std::stoul(in.substr(cl + 16)) : 0;
                want = end + 4 + body;
            }
        }
        return in;
    }

    std::vector<std::string> responses_;
    bool hold_;
    bool stop_ = false;
    int listen_ = -1;
    int port_ = 0;
    int connections_ = 0;
    std::vector<std::string> requests_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::thread thread_;
};

std::string Ok(const std::string &body)
{
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string ReadFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool Exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// A loopback port with nothing listening on it.
int ClosedPort()
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, (sockaddr *)&a, sizeof a);
    socklen_t len = sizeof a;
    getsockname(s, (sockaddr *)&a, &len);
    close(s);
    return ntohs(a.sin_port);
}

class HttpTest : public ::testing::Test {
protected:
    harness::Node node{"http"};

    // The worker is a local thread: wait for it with a generous cap that
    // fails the test rather than hangs.
    bool WaitIdle()
    {
        auto until = std::chrono::steady_clock::now() + 10s;
        while (node.api.Vorlan_HTTPBusy() != 0) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }
    void TearDown() override { ASSERT_TRUE(WaitIdle()) << "the worker never ended"; }

    STRING *S(const std::string &text, int capacity = 0) { return node.S(text, capacity); }
    std::string Path(const std::string &name) const { return node.Dir() + "/" + name; }

    // Runs one GET to completion and returns the result text.
    std::string Get(const std::string &host, const std::string &path)
    {
        STRING *result = S("untouched");
        EXPECT_EQ(0, node.api.Vorlan_HTTPGet(S(host), S(path), result));
        EXPECT_TRUE(WaitIdle());
        return result->chars;
    }
    std::string Post(const std::string &host, const std::string &path, const std::string &data)
    {
        STRING *result = S("untouched");
        EXPECT_EQ(0, node.api.Vorlan_HTTPPost(S(host), S(path), S(data), result));
        EXPECT_TRUE(WaitIdle());
        return result->chars;
    }
};

TEST_F(HttpTest, GetSendsTheRequestLinesAndDeliversTheBody)
{
    TestServer server({Ok("hello world")});
    ASSERT_TRUE(server.Ok());
    EXPECT_EQ("hello world", Get(server.Host(), "/a.php?x=1"));
    ASSERT_EQ(1u, server.Requests().size());
    EXPECT_EQ("GET /a.php?x=1 HTTP/1.1\r\nHost: " + server.Host() + "\r\n" + kGetHeaders + "\r\n",
              server.Requests()[0]);
    EXPECT_TRUE(node.eng.LogContains("\nsendstring..."));
    EXPECT_TRUE(node.eng.LogContains("\nSending Request:\n"));
}

// Loopback by address: whether the name "localhost" resolves, and to which
// family first, is the machine's configuration.
TEST_F(HttpTest, HostWithPortIsSentWhole)
{
    TestServer server({Ok("with port")});
    ASSERT_TRUE(server.Ok());
    std::string host = "127.0.0.1:" + std::to_string(server.Port());
    EXPECT_EQ("with port", Get(host, "/"));
    ASSERT_EQ(1u, server.Requests().size());
    EXPECT_EQ("GET / HTTP/1.1\r\nHost: " + host + "\r\n" + kGetHeaders + "\r\n", server.Requests()[0]);
}

// A host text without a port goes to port 80 and is sent as it stands.
TEST_F(HttpTest, PlainHostUsesPort80)
{
    TestServer server({Ok("port 80")}, false, 80);
    if (!server.Ok()) GTEST_SKIP() << "port 80 cannot be bound here";
    EXPECT_EQ("port 80", Get("127.0.0.1", "/a.php"));
    ASSERT_EQ(1u, server.Requests().size());
    EXPECT_EQ("GET /a.php HTTP/1.1\r\nHost: 127.0.0.1\r\n" + kGetHeaders + "\r\n", server.Requests()[0]);
}

TEST_F(HttpTest, PostSendsTheEncodedBody)
{
    TestServer server({Ok("posted")});
    ASSERT_TRUE(server.Ok());
    EXPECT_EQ("posted", Post(server.Host(), "/form.php", "a b"));
    ASSERT_EQ(1u, server.Requests().size());
    EXPECT_EQ("POST /form.php HTTP/1.1\r\nHost: " + server.Host() + "\r\n" + kGetHeaders +
                  "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 3\r\n\r\na+b",
              server.Requests()[0]);
}

// Form data may hold a password: the log shows the request without it.
TEST_F(HttpTest, PostFormDataNeverReachesTheLog)
{
    TestServer server({Ok("ok")});
    ASSERT_TRUE(server.Ok());
    node.api.Vorlan_Debug(_VAR(99));
    EXPECT_EQ("ok", Post(server.Host(), "/login.php", "user=ann&password=Secret42"));
    ASSERT_EQ(1u, server.Requests().size());
    EXPECT_NE(std::string::npos, server.Requests()[0].find("Secret42"));
    for (const std::string &line : node.eng.Log()) EXPECT_EQ(std::string::npos, line.find("Secret42")) << line;
    EXPECT_TRUE(node.eng.LogContains("POST /login.php HTTP/1.1"));
    EXPECT_TRUE(node.eng.LogContains("bytes of form data]"));
}

// The whole POST text is encoded at once; only ASCII letters, digits and
// - _ . ~ pass, hex digits are lower case.
TEST_F(HttpTest, PostBodyEncoding)
{
    const struct { std::string data, body; } rows[] = {
        {"", ""},
        {"abc", "abc"},
        {"AZaz09-_.~", "AZaz09-_.~"},
        {"a b", "a+b"},
        {"&=", "%26%3d"},
        {"name=a b&x=1", "name%3da+b%26x%3d1"},
        {"/", "%2f"},
        {"%41", "%2541"},
        {"+", "%2b"},
        {"\xe9\x80\xff", "%e9%80%ff"},
        {"\x01\t\r\n\x7f", "%01%09%0d%0a%7f"},
    };
    std::vector<std::string> responses(std::size(rows), Ok("ok"));
    TestServer server(responses);
    ASSERT_TRUE(server.Ok());
    for (const auto &row : rows) {
        SCOPED_TRACE(row.data);
        ASSERT_EQ("ok", Post(server.Host(), "/", row.data));
        std::string request = server.Requests().back();
        size_t end = request.find("\r\n\r\n");
        ASSERT_NE(std::string::npos, end);
        EXPECT_EQ(row.body, request.substr(end + 4));
        EXPECT_NE(std::string::npos, request.find("Content-Length: " + std::to_string(row.body.size()) + "\r\n"));
    }
}

// The body is everything after the first blank line; the status line and
// transfer encodings are not looked at.
TEST_F(HttpTest, ResponsesAreDeliveredAsTheyCame)
{
    const struct { const char *what; std::string response, result; } rows[] = {
        {"404 page", "HTTP/1.1 404 Not Found\r\nContent-Type: text/html\r\n\r\n<h1>Not here</h1>", "<h1>Not here</h1>"},
        {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
         "5\r\nhello\r\n0\r\n\r\n"},
        {"blank line in body", Ok("a\r\n\r\nb"), "a\r\n\r\nb"},
        {"empty body", "HTTP/1.1 204 No Content\r\n\r\n", ""},
        {"zero byte cuts the text", Ok(std::string("ab\0cd", 5)), "ab"},
        {"long body", Ok(std::string(5000, 'x') + "end"), std::string(5000, 'x') + "end"},
        {"no blank line", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n", "VRNERROR\nInvalid HTTP response!"},
        {"empty response", "", "VRNERROR\nInvalid HTTP response!"},
    };
    std::vector<std::string> responses;
    for (const auto &row : rows) responses.push_back(row.response);
    TestServer server(responses);
    ASSERT_TRUE(server.Ok());
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(row.result, Get(server.Host(), "/"));
    }
}

TEST_F(HttpTest, FailuresLeaveTheirErrorText)
{
    // A name no resolver accepts, so the test needs no DNS.
    EXPECT_EQ("VRNERROR\nUnable to resolve host!", Get("bad host name!", "/"));
    EXPECT_EQ("VRNERROR\nUnable to resolve host!", Get("", "/"));
    EXPECT_EQ("VRNERROR\nUnable to connect to server!",
              Get("127.0.0.1:" + std::to_string(ClosedPort()), "/"));
    EXPECT_EQ(0, node.api.Vorlan_HTTPBusy());
}

TEST_F(HttpTest, BusyWhileRunningAndSecondStartChangesNothing)
{
    TestServer server({Ok("first")}, true);
    ASSERT_TRUE(server.Ok());
    STRING *result = S("");
    ASSERT_EQ(0, node.api.Vorlan_HTTPGet(S(server.Host()), S("/1"), result));
    EXPECT_EQ(_VAR(1), node.api.Vorlan_HTTPBusy());

    STRING *other = S("other");
    EXPECT_EQ(_VAR(1), node.api.Vorlan_HTTPGet(S(server.Host()), S("/2"), other));
    EXPECT_EQ(_VAR(1), node.api.Vorlan_HTTPPost(S(server.Host()), S("/3"), S("d"), other));
    EXPECT_EQ(_VAR(1), node.api.Vorlan_HTTPGetFile(S(server.Host()), S("/4"), S(Path("f"))));
    EXPECT_EQ(_VAR(1), node.api.Vorlan_HTTPBusy());

    server.Release();
    ASSERT_TRUE(WaitIdle());
    EXPECT_STREQ("first", result->chars);
    EXPECT_STREQ("other", other->chars);
    EXPECT_FALSE(Exists(Path("f")));
    ASSERT_EQ(1u, server.Requests().size());
    EXPECT_EQ(0u, server.Requests()[0].find("GET /1 "));
}

// The request takes copies of its host, path and form data at its start: a
// script may overwrite or remove those STRINGs at once.  The worker never
// writes a STRING: the result reaches its STRING on the engine's thread.
TEST_F(HttpTest, RequestStringsMayBeReusedRightAfterTheStart)
{
    enum { kRounds = 12 };
    const struct { const char *what; bool post, remove; } rows[] = {
        {"GET, path overwritten", false, false},
        {"GET, path removed", false, true},
        {"POST, path and data overwritten", true, false},
        {"POST, path and data removed", true, true},
    };
    std::vector<std::string> responses(std::size(rows) * kRounds, Ok("body"));
    TestServer server(responses);
    ASSERT_TRUE(server.Ok());
    size_t seen = 0;
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        for (int round = 0; round < kRounds; round++) {
            STRING *host = node.eng.NewString(server.Host());
            STRING *path = node.eng.NewString("/original/path?round=" + std::to_string(round));
            STRING *data = node.eng.NewString("form=original");
            STRING *result = S("untouched");
            ASSERT_EQ(0, row.post ? node.api.Vorlan_HTTPPost(host, path, data, result)
                                  : node.api.Vorlan_HTTPGet(host, path, result));
            if (row.remove) {
                node.eng.StrRemove(host);
                node.eng.StrRemove(path);
                node.eng.StrRemove(data);
            } else {
                node.eng.StrCpy(host, "0.0.0.0:1");
                node.eng.StrCpy(path, "/overwritten");
                node.eng.StrCpy(data, "form=overwritten");
            }
            ASSERT_TRUE(WaitIdle());
            EXPECT_STREQ("body", result->chars);
            std::vector<std::string> requests = server.Requests();
            ASSERT_EQ(++seen, requests.size());
            const std::string &request = requests.back();
            EXPECT_EQ(0u, request.find(std::string(row.post ? "POST" : "GET") + " /original/path?round=" +
                                       std::to_string(round) + " HTTP/1.1\r\nHost: " + server.Host() + "\r\n"))
                << request;
            if (row.post) {
                EXPECT_NE(std::string::npos, request.find("\r\n\r\nform%3doriginal")) << request;
            }
            if (!row.remove) {
                node.eng.StrRemove(host);
                node.eng.StrRemove(path);
                node.eng.StrRemove(data);
            }
        }
    }
    EXPECT_EQ(0, node.eng.OffThreadStrCpys()) << "a result was written from the worker's thread";
}

// The finished request's result (body or error text) is handed over by the
// first poll that sees it finished, on the engine's thread; until then the
// result STRING is the script's own.  Once handed over it may go: the next
// requests and polls never write it again.
TEST_F(HttpTest, ResultIsDeliveredOnTheEngineThreadByAPollOrBusy)
{
    TestServer server({Ok("by poll"), Ok("by busy")});
    ASSERT_TRUE(server.Ok());
    const struct { const char *what; std::string host, result; bool poll; } rows[] = {
        {"body, server poll", server.Host(), "by poll", true},
        {"body, Vorlan_HTTPBusy", server.Host(), "by busy", false},
        {"error text, client poll", "127.0.0.1:" + std::to_string(ClosedPort()),
         "VRNERROR\nUnable to connect to server!", true},
    };
    int polls = 0;
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        STRING *result = node.eng.NewString("untouched");
        ASSERT_EQ(0, node.api.Vorlan_HTTPGet(S(row.host), S("/"), result));
        if (row.poll) {
            // No host runs here: the polls do nothing but the hand-over.
            auto until = std::chrono::steady_clock::now() + 10s;
            while (std::string(result->chars) == "untouched" && std::chrono::steady_clock::now() < until) {
                if (polls++ % 2) node.api.Vorlan_ServerPoll();
                else node.api.Vorlan_ClientPoll();
                std::this_thread::sleep_for(1ms);
            }
            EXPECT_EQ(row.result, result->chars);
            EXPECT_EQ(0, node.api.Vorlan_HTTPBusy()) << "delivered means idle";
        } else {
            ASSERT_TRUE(WaitIdle());
            EXPECT_EQ(row.result, result->chars);
        }
        node.eng.StrRemove(result);
    }
    // A failed download afterwards has no STRING to write; the polls find nothing to hand over.
    ASSERT_EQ(0, node.api.Vorlan_HTTPGetFile(S("bad host name!"), S("/"), S(Path("never"))));
    ASSERT_TRUE(WaitIdle());
    node.api.Vorlan_ServerPoll();
    node.api.Vorlan_ClientPoll();
    EXPECT_EQ(0, node.eng.OffThreadStrCpys()) << "a result was written from the worker's thread";
}

TEST_F(HttpTest, DownloadWritesTheBodyBytesExactly)
{
    std::string binary;
    for (int k = 0; k < 3000; k++) binary.push_back((char)(k * 7));
    binary += "\r\n\r\n";
    binary.push_back('\0');
    TestServer server({Ok("page"), Ok(binary)});
    ASSERT_TRUE(server.Ok());

    STRING *latest = S("latest");
    ASSERT_EQ(0, node.api.Vorlan_HTTPGet(S(server.Host()), S("/page"), latest));
    ASSERT_TRUE(WaitIdle());
    ASSERT_STREQ("page", latest->chars);

    ASSERT_EQ(0, node.api.Vorlan_HTTPGetFile(S(server.Host()), S("/bin"), S(Path("download.bin"))));
    EXPECT_TRUE(node.eng.LogContains("\nHTTPGet:return"));
    ASSERT_TRUE(WaitIdle());
    EXPECT_EQ(binary, ReadFile(Path("download.bin")));
    EXPECT_STREQ("page", latest->chars) << "a good download leaves the result STRING alone";
}

// A download has no result STRING: its failure is told by Vorlan_HTTPFailure
// alone, and no text goes into the STRING of an earlier request, which the
// script may have removed or reused since.
TEST_F(HttpTest, DownloadFailuresAreToldByTheFailureCodeOnly)
{
    TestServer server({Ok("page"), Ok("not written"), "HTTP/1.1 200 OK\r\n", Ok("body two"), Ok("file")});
    ASSERT_TRUE(server.Ok());
    STRING *earlier = node.eng.NewString("");
    ASSERT_EQ(0, node.api.Vorlan_HTTPGet(S(server.Host()), S("/"), earlier));
    ASSERT_TRUE(WaitIdle());
    ASSERT_STREQ("page", earlier->chars);
    EXPECT_EQ(0, node.api.Vorlan_HTTPFailure());
    node.eng.StrRemove(earlier);   // the script is done with it

    const std::string closed = "127.0.0.1:" + std::to_string(ClosedPort());
    const struct { const char *what; std::string host, file; int failure; } rows[] = {
        {"no connection", closed, Path("never"), 4},
        {"unresolvable host", "bad host name!", Path("never"), 3},
        {"file cannot be created", server.Host(), Path("no/dir/f"), 8},
        {"no blank line", server.Host(), Path("never"), 7},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        ASSERT_EQ(0, node.api.Vorlan_HTTPGetFile(S(row.host), S("/"), S(row.file)));
        ASSERT_TRUE(WaitIdle());
        EXPECT_EQ(_VAR(row.failure), node.api.Vorlan_HTTPFailure());
    }
    EXPECT_FALSE(Exists(Path("never")));

    // The next GET delivers to its own STRING; a good download clears the code.
    STRING *own = S("");
    ASSERT_EQ(0, node.api.Vorlan_HTTPGet(S(server.Host()), S("/"), own));
    ASSERT_TRUE(WaitIdle());
    EXPECT_STREQ("body two", own->chars);
    ASSERT_EQ(0, node.api.Vorlan_HTTPGetFile(S(server.Host()), S("/"), S(Path("got"))));
    ASSERT_TRUE(WaitIdle());
    EXPECT_EQ(0, node.api.Vorlan_HTTPFailure());
    EXPECT_EQ("file", ReadFile(Path("got")));
    EXPECT_STREQ("body two", own->chars);

    // A download names its file: an empty path is refused, as no STRING may take its body.
    node.api.Vorlan_Debug(_VAR(1));
    EXPECT_EQ(_VAR(1), node.api.Vorlan_HTTPGetFile(S(server.Host()), S("/"), S("")));
    EXPECT_TRUE(node.eng.LogContains("download path"));
    EXPECT_STREQ("body two", own->chars);
}

// A GET or POST tells its failure by the code as well as by its text.
TEST_F(HttpTest, FailureCodeFollowsEveryRequest)
{
    EXPECT_EQ("VRNERROR\nUnable to resolve host!", Get("bad host name!", "/"));
    EXPECT_EQ(_VAR(3), node.api.Vorlan_HTTPFailure());
    TestServer server({Ok("fine")});
    ASSERT_TRUE(server.Ok());
    EXPECT_EQ("fine", Post(server.Host(), "/", "a=b"));
    EXPECT_EQ(0, node.api.Vorlan_HTTPFailure());
}

// A download replaces the file whole through a temporary beside it; one that
// cannot be put in place leaves what stood there and no temporary behind.
TEST_F(HttpTest, DownloadReplacesTheFileWholeOrNotAtAll)
{
    TestServer server({Ok("new content"), Ok("never placed")});
    ASSERT_TRUE(server.Ok());
    {
        std::ofstream old(Path("map.txt"), std::ios::binary);
        old << "old content that is longer than the new one";
    }
    ASSERT_EQ(0, node.api.Vorlan_HTTPGetFile(S(server.Host()), S("/"), S(Path("map.txt"))));
    ASSERT_TRUE(WaitIdle());
    EXPECT_EQ("new content", ReadFile(Path("map.txt")));

    ASSERT_EQ(0, mkdir(Path("folder").c_str(), 0700));
    ASSERT_EQ(0, node.api.Vorlan_HTTPGetFile(S(server.Host()), S("/"), S(Path("folder"))));
    ASSERT_TRUE(WaitIdle());
    struct stat st;
    ASSERT_EQ(0, stat(Path("folder").c_str(), &st));
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    int entries = 0;
    if (DIR *d = opendir(node.Dir().c_str())) {
        while (dirent *e = readdir(d)) entries += e->d_name[0] != '.';
        closedir(d);
    }
    EXPECT_EQ(2, entries) << "map.txt and folder, no temporary";
}

// A download that cannot be written whole (here: past the process's file
// size limit) leaves the old file as it was instead of a cut one.
TEST_F(HttpTest, DownloadThatCannotBeWrittenWholeKeepsTheOldFile)
{
    TestServer server({Ok(std::string(4096, 'n'))});
    ASSERT_TRUE(server.Ok());
    {
        std::ofstream old(Path("save.dat"), std::ios::binary);
        old << "the old save";
    }
    struct rlimit before;
    ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &before));
    void (*oldHandler)(int) = signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = before;
    small.rlim_cur = 1024;
    ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &small));
    ASSERT_EQ(0, node.api.Vorlan_HTTPGetFile(S(server.Host()), S("/"), S(Path("save.dat"))));
    bool idle = WaitIdle();
    setrlimit(RLIMIT_FSIZE, &before);
    signal(SIGXFSZ, oldHandler);
    ASSERT_TRUE(idle);
    EXPECT_EQ("the old save", ReadFile(Path("save.dat")));
}

// Requests the fixed buffers cannot hold are refused before anything starts.
TEST_F(HttpTest, TooLongRequestsAreRefused)
{
    TestServer server({Ok("fits")});
    ASSERT_TRUE(server.Ok());
    const std::string host = server.Host();
    const size_t fixed = std::string("GET ").size() + std::string(" HTTP/1.1\r\nHost: ").size() + host.size() +
                         std::string("\r\n").size() + kGetHeaders.size() + 2;
    const std::string longest = "/" + std::string(4095 - fixed - 1, 'p');
    STRING *result = S("untouched");

    EXPECT_EQ(_VAR(1), node.api.Vorlan_HTTPGet(S(host), S(longest + "p"), result));
    EXPECT_EQ(_VAR(1), node.api.Vorlan_HTTPPost(S(host), S("/"), S(std::string(1400, '&')), result));
    EXPECT_EQ(_VAR(1), node.api.Vorlan_HTTPGetFile(S(host), S("/"), S("/tmp/" + std::string(123, 'f'))));
    EXPECT_EQ(_VAR(1), node.api.Vorlan_HTTPGet(nullptr, S("/"), result));
    EXPECT_EQ(_VAR(1), node.api.Vorlan_HTTPGet(S(host), S("/"), nullptr));
    EXPECT_EQ(0, node.api.Vorlan_HTTPBusy());
    EXPECT_STREQ("untouched", result->chars);
    EXPECT_EQ(0, server.Connections());

    // The longest request that fits goes out whole.
    EXPECT_EQ("fits", Get(host, longest));
    ASSERT_EQ(1u, server.Requests().size());
    EXPECT_EQ(4095u, server.Requests()[0].size());
}

TEST_F(HttpTest, ReceiveBufferIsCapped)
{
    const size_t limit = 64u << 20;
    std::string header = "HTTP/1.1 200 OK\r\n\r\n";
    TestServer server({header + std::string(limit - header.size() + 1, 'x')});
    ASSERT_TRUE(server.Ok());
    EXPECT_EQ("VRNERROR\nUnable to allocate more memory for receive buffer!", Get(server.Host(), "/big"));
}

// True when this machine's own host name resolves to an IPv4 address; a
// fresh root whose name is in no hosts file and no DNS has none.
static bool HostNameResolves()
{
    char name[256] = {0};
    if (gethostname(name, sizeof name - 1) != 0) return false;
    addrinfo hints{}, *list = nullptr;
    hints.ai_family = AF_INET;
    if (getaddrinfo(name, nullptr, &hints, &list) != 0) return false;
    bool any = list != nullptr;
    freeaddrinfo(list);
    return any;
}

TEST_F(HttpTest, MyIPFillsTheStringsByPosition)
{
    STRING *ip[4] = {S("", 16), S("", 16), S("", 16), S("", 16)};
    if (!HostNameResolves()) {
        EXPECT_EQ(_VAR(1), node.api.Vorlan_MyIP(ip[0], ip[1], ip[2], ip[3]));
        for (int k = 0; k < 4; k++) EXPECT_STREQ("", ip[k]->chars) << "left as they were";
        return;
    }
    ASSERT_EQ(0, node.api.Vorlan_MyIP(ip[0], ip[1], ip[2], ip[3]));
    std::vector<std::string> found;
    for (const auto &line : node.eng.Log())
        if (line.rfind("\nIP:", 0) == 0) found.push_back(line.substr(4));
    ASSERT_FALSE(found.empty());
    for (int k = 0; k < 4; k++) {
        in_addr a;
        EXPECT_EQ(1, inet_pton(AF_INET, ip[k]->chars, &a)) << ip[k]->chars;
        EXPECT_EQ(found[std::min<size_t>(k, found.size() - 1)], ip[k]->chars);
    }

    STRING *small = S("", 5);
    ASSERT_EQ(0, node.api.Vorlan_MyIP(small, nullptr, nullptr, nullptr));
    EXPECT_EQ(found[0].substr(0, 4), small->chars) << "cut to the STRING's capacity";
}

}  // namespace
