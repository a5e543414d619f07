// The testbed's control socket for tests that run inside testbed/run: what "testbed/run ctl"
// does, in the test's own process. Tests change the settings hundreds of times; starting an
// interpreter for each change costs a third of a second on a quiet machine and seconds on a busy
// one, which made whole suites outlast their time-outs.
#pragma once

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace TestbedControl {

// What the control socket answered: its HTTP status and JSON body, or `Error` (status 0) when no
// answer came.
struct Answer {
    int Status = 0;
    std::string Body;
    std::string Error;

    bool Ok() const { return Status == 200; }
    // For a failed test's message.
    std::string Describe() const {
        return Error.empty() ? "HTTP " + std::to_string(Status) + ": " + Body : Error;
    }
};

// The words of a command line as a POSIX shell splits them: blanks separate words; '...' keeps
// every character; "..." keeps every character but a backslash before ", \, $ or `, which it
// drops; a backslash outside quotes keeps the character after it. False on an open quote.
inline bool ShellWords(const std::string& text, std::vector<std::string>& words) {
    words.clear();
    std::string word;
    bool inWord = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == ' ' || c == '\t' || c == '\n') {
            if (inWord) words.push_back(word);
            word.clear();
            inWord = false;
            continue;
        }
        inWord = true;
        if (c == '\'') {
            const size_t end = text.find('\'', i + 1);
            if (end == std::string::npos) return false;
            word.append(text, i + 1, end - i - 1);
            i = end;
        } else if (c == '"') {
            for (++i;; ++i) {
                if (i >= text.size()) return false;
                if (text[i] == '"') break;
                if (text[i] == '\\' && i + 1 < text.size() && std::strchr("\"\\$`", text[i + 1]) != nullptr)
                    ++i;
                word += text[i];
            }
        } else if (c == '\\') {
            if (++i >= text.size()) return false;
            word += text[i];
        } else {
            word += c;
        }
    }
    if (inWord) words.push_back(word);
    return true;
}

// A JSON string of `text`: quotes, backslashes and control characters escaped, every other byte
// as it is (the control socket reads UTF-8).
inline std::string JsonString(const std::string& text) {
    std::string json = "\"";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            json += '\\';
            json += c;
        } else if (byte < 0x20) {
            static const char kHex[] = "0123456789abcdef";
            json += "\\u00";
            json += kHex[byte >> 4];
            json += kHex[byte & 0xF];
        } else {
            json += c;
        }
    }
    return json + "\"";
}

// One request to the control socket named by KESTRIN_TESTBED_CONTROL, waiting at most 60 s.
inline Answer Request(const std::string& method, const std::string& path, const std::string& body = "") {
    Answer answer;
    const char* socketPath = std::getenv("KESTRIN_TESTBED_CONTROL");
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (socketPath == nullptr || std::strlen(socketPath) >= sizeof address.sun_path) {
        answer.Error = "KESTRIN_TESTBED_CONTROL does not name a control socket: run inside testbed/run";
        return answer;
    }
    std::strcpy(address.sun_path, socketPath);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        answer.Error = std::string("socket: ") + std::strerror(errno);
        return answer;
    }
    const timeval limit{60, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    std::string request = method + " " + path + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n";
    if (!body.empty())
        request +=
            "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    request += "\r\n" + body;
    std::string received;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        answer.Error = std::string("connect to ") + socketPath + ": " + std::strerror(errno);
    } else {
        for (size_t sent = 0; sent < request.size() && answer.Error.empty();) {
            const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
            if (n > 0)
                sent += static_cast<size_t>(n);
            else if (n < 0 && errno != EINTR)
                answer.Error = std::string("send: ") + std::strerror(errno);
        }
        char buffer[4096];
        while (answer.Error.empty()) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n > 0)
                received.append(buffer, static_cast<size_t>(n));
            else if (n == 0)
                break;
            else if (errno != EINTR)
                answer.Error = std::string("receive: ") + std::strerror(errno);
        }
    }
    ::close(fd);
    if (!answer.Error.empty()) return answer;
    const size_t head = received.find("\r\n\r\n");
    if (received.compare(0, 9, "HTTP/1.1 ") != 0 && received.compare(0, 9, "HTTP/1.0 ") != 0) {
        answer.Error = "not an HTTP answer: " + received.substr(0, 80);
        return answer;
    }
    answer.Status = std::atoi(received.c_str() + 9);
    answer.Body = head == std::string::npos ? std::string() : received.substr(head + 4);
    return answer;
}

// What "testbed/run ctl ARGUMENTS" does (shell words: quote values with blanks or quotes):
// set KEY=VALUE..., reset, scenario NAME..., problems, settings, cipher [password|token].
inline Answer Ctl(const std::string& arguments) {
    std::vector<std::string> words;
    Answer refused;
    if (!ShellWords(arguments, words) || words.empty()) {
        refused.Error = "not a control command: " + arguments;
        return refused;
    }
    const std::string& verb = words[0];
    if (verb == "reset") return Request("POST", "/reset", "{}");
    if (verb == "problems") return Request("GET", "/problems");
    if (verb == "settings") return Request("GET", "/settings");
    if (verb == "cipher")
        return Request("POST", "/cipher",
                       "{\"path\": " + JsonString(words.size() > 1 ? words[1] : "password") + "}");
    std::string body;
    for (size_t i = 1; i < words.size(); ++i) {
        if (verb == "set") {
            const size_t equals = words[i].find('=');
            if (equals == std::string::npos) {
                refused.Error = "expected KEY=VALUE, got " + words[i];
                return refused;
            }
            body += (body.empty() ? "{" : ", ") + JsonString(words[i].substr(0, equals)) + ": " +
                    JsonString(words[i].substr(equals + 1));
        } else {
            body += (body.empty() ? "{\"names\": [" : ", ") + JsonString(words[i]);
        }
    }
    if (verb == "set") return Request("POST", "/settings/text", body.empty() ? "{}" : body + "}");
    if (verb == "scenario")
        return Request("POST", "/scenario", body.empty() ? "{\"names\": []}" : body + "]}");
    refused.Error = "unknown control command: " + verb;
    return refused;
}

} // namespace TestbedControl
