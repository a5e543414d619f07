// Helpers of the tests that run inside the testbed (testbed/run): its settings and ciphers through
// its control socket, its request log, and the paths it exports.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/value.h>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/testbed_control.h"

namespace CloudTestbed {

inline std::string Env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// Does what "testbed/run ctl <arguments>" does and answers the control socket's JSON answer; a
// failure fails the test.
inline std::string Ctl(const std::string& arguments) {
    const TestbedControl::Answer answer = TestbedControl::Ctl(arguments);
    EXPECT_TRUE(answer.Ok()) << arguments << ": " << answer.Describe();
    return answer.Body;
}

// Sets "KEY=VALUE ..." (shell words: quote values with blanks or quotes).
inline void Set(const std::string& assignments) { Ctl("set " + assignments); }
inline void Reset() { Ctl("reset"); }

// A fresh cipher of the account for the "password" or "token" path.
inline std::string Cipher(const std::string& path = "password") {
    Json::Value answer;
    std::string errors;
    std::istringstream stream(Ctl("cipher " + path));
    Json::CharReaderBuilder builder;
    if (!Json::parseFromStream(builder, stream, &answer, &errors) || !answer.isObject()) {
        ADD_FAILURE() << "cipher: " << errors;
        return std::string();
    }
    return answer["cipher"].asString();
}

inline std::vector<Json::Value> ReadLog() {
    std::ifstream file(Env("KESTRIN_TESTBED_REQUEST_LOG"));
    std::vector<Json::Value> records;
    Json::CharReaderBuilder builder;
    for (std::string line; std::getline(file, line);) {
        Json::Value record;
        std::string errors;
        std::istringstream stream(line);
        if (Json::parseFromStream(builder, stream, &record, &errors)) records.push_back(record);
    }
    return records;
}

// A position in the request log.
inline size_t Mark() { return ReadLog().size(); }

// The records after `mark` of one service and path. A service writes a request's record just
// after its answer, so this waits (up to 10 s) until `expected` records are there.
inline std::vector<Json::Value> Requests(size_t mark, const std::string& service, const std::string& path,
                                         size_t expected) {
    std::vector<Json::Value> selected;
    for (int attempt = 0; attempt < 1000; ++attempt) {
        const std::vector<Json::Value> all = ReadLog();
        selected.clear();
        for (size_t i = mark; i < all.size(); ++i)
            if (all[i]["service"].asString() == service && all[i]["path"].asString() == path)
                selected.push_back(all[i]);
        if (selected.size() >= expected) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return selected;
}

// The protocol problems the services found after `since` problems were known.
inline std::vector<std::string> Problems(size_t since = 0) {
    Json::Value all;
    std::string errors;
    std::istringstream stream(Ctl("problems"));
    Json::CharReaderBuilder builder;
    std::vector<std::string> problems;
    if (!Json::parseFromStream(builder, stream, &all, &errors)) {
        ADD_FAILURE() << "problems: " << errors;
        return problems;
    }
    for (Json::ArrayIndex i = static_cast<Json::ArrayIndex>(since); i < all.size(); ++i)
        problems.push_back(all[i].asString());
    return problems;
}

// Every test starts from the testbed's start settings and notes where the log and the problem
// list stood.
class TestbedTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(Env("KESTRIN_TESTBED_INFO").empty()) << "run inside testbed/run";
        Reset();
        LogMark = Mark();
        ProblemMark = Problems().size();
    }
    std::vector<Json::Value> Requests(const std::string& service, const std::string& path,
                                      size_t expected) const {
        return CloudTestbed::Requests(LogMark, service, path, expected);
    }
    std::vector<std::string> NewProblems() const { return Problems(ProblemMark); }

    size_t LogMark = 0;
    size_t ProblemMark = 0;
};

} // namespace CloudTestbed
