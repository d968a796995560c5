#include "core/foundation/Log.h"
#include "core/foundation/LogMessage.h"

#include "tests/foundation/LogTestSupport.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

namespace corvantis {
namespace {

namespace fs = std::filesystem;

// Splits "w<writer> n<number>" into its two numbers.
bool ParseLine(const std::string& line, int& writer, int& number)
{
    return std::sscanf(line.c_str(), "w%d n%d", &writer, &number) == 2;
}

// How the file lines reach the file, and how the test makes sure all have before it reads them.
enum class FileWrites {
    ByCommitter, // each committing thread writes its own line
    ByWriterFlushed, // the log's writer thread; read after Flush
    ByWriterStopped, // the log's writer thread; read after the log has gone (a clean stop)
};

class LogWritesMtTest : public ::testing::TestWithParam<FileWrites> { };

INSTANTIATE_TEST_SUITE_P(Modes, LogWritesMtTest,
    ::testing::Values(FileWrites::ByCommitter, FileWrites::ByWriterFlushed, FileWrites::ByWriterStopped),
    [](const ::testing::TestParamInfo<FileWrites>& info) {
        switch (info.param) {
        case FileWrites::ByCommitter:
            return "ByCommitter";
        case FileWrites::ByWriterFlushed:
            return "ByWriterFlushed";
        default:
            return "ByWriterStopped";
        }
    });

// Writers commit lines while the file rotates many times and a reader drains the screen queue: every line is in
// exactly one file, each writer's lines in its own order, and the queue hands each line out once, in order.
TEST_P(LogWritesMtTest, ConcurrentWritersLoseNothingAcrossRotations)
{
    constexpr int kWriters = 4;
    constexpr int kLinesEach = 1500;
    test::TempDir dir;
    std::optional<CLog> logged;
    logged.emplace();
    CLog& log = *logged;
    if (GetParam() != FileWrites::ByCommitter)
        log.StartFileWriter();
    log.SetScreenLevel(2);
    log.SetFileLevel(2);
    log.SetLogFolder(dir.str());
    // About 180 KB in all: rotated about six times, so all ten files together still hold every line.
    log.SetMaxFileSize(30000);

    std::atomic<int> running { kWriters };
    std::vector<std::string> popped;
    std::thread reader([&] {
        bool isError = false;
        uint64_t time = 0;
        std::string line;
        for (;;) {
            const bool done = running.load() == 0;
            while (log.PopLogRecord(false, isError, time, line))
                popped.push_back(line);
            if (done)
                break;
            std::this_thread::yield();
        }
    });
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&, w] {
            for (int n = 0; n < kLinesEach; ++n)
                CLogMessage(log, kLogInfo) << "w" << w << " n" << n;
            --running;
        });
    }
    for (auto& writer : writers)
        writer.join();
    reader.join();
    if (GetParam() == FileWrites::ByWriterFlushed)
        log.Flush();
    else if (GetParam() == FileWrites::ByWriterStopped)
        logged.reset();

    EXPECT_FALSE(fs::exists(dir / "Corvantis.9.log")); // nothing rotated away
    ASSERT_TRUE(fs::exists(dir / "Corvantis.1.log")); // but rotated several times
    std::vector<std::string> inFiles;
    std::map<int, int> nextInFiles;
    for (int index = CLog::kKeptFiles - 1; index >= 0; --index) {
        for (const std::string& text : test::ReadLogTexts(dir / ("Corvantis." + std::to_string(index) + ".log"))) {
            int writer = -1;
            int number = -1;
            ASSERT_TRUE(ParseLine(text, writer, number)) << text;
            ASSERT_EQ(number, nextInFiles[writer]) << "writer " << writer << " in file " << index;
            ++nextInFiles[writer];
            inFiles.push_back(text);
        }
    }
    for (int w = 0; w < kWriters; ++w)
        EXPECT_EQ(nextInFiles[w], kLinesEach) << w;

    // The files hold the commit order. The queue keeps at most 1,000 lines, so a slow reader may miss some, but
    // what it gets follows the same order, without repeats, and ends with the last line committed.
    ASSERT_GE(popped.size(), CLog::kMaxQueuedRecords);
    size_t at = 0;
    for (const std::string& line : popped) {
        while (at < inFiles.size() && inFiles[at] != line)
            ++at;
        ASSERT_LT(at, inFiles.size()) << "out of order or repeated: " << line;
        ++at;
    }
    EXPECT_EQ(popped.back(), inFiles.back());
}

// A waiting reader wakes up for a line committed by another thread.
TEST(LogMtTest, WaitingReaderGetsTheNextLine)
{
    CLog log;
    log.SetScreenLevel(2);
    bool isError = false;
    uint64_t time = 0;
    std::string line;
    std::thread reader([&] { EXPECT_TRUE(log.PopLogRecord(true, isError, time, line)); });
    CLogMessage(log, kLogError) << "wake up";
    reader.join();
    EXPECT_TRUE(isError);
    EXPECT_EQ(line, "wake up");
}

// Thresholds change while lines are committed and the folder is reopened: no data race, no lost file.
TEST(LogMtTest, ThresholdChangesAndReopensRaceWithWriters)
{
    test::TempDir dir;
    CLog log;
    log.SetFileLevel(2);
    log.SetLogFolder(dir.str());
    std::atomic<bool> stop { false };
    std::thread changer([&] {
        for (int i = 0; !stop.load(); ++i) {
            log.SetScreenLevel(i % 5);
            log.SetFileLevel(1 + i % 4);
            log.OpenLogFile();
            std::string text;
            log.TakeLogText(text);
        }
    });
    std::vector<std::thread> writers;
    for (int w = 0; w < 3; ++w) {
        writers.emplace_back([&] {
            for (int n = 0; n < 500; ++n)
                CLogMessage(log, kLogError) << "error " << n;
        });
    }
    for (auto& writer : writers)
        writer.join();
    stop = true;
    changer.join();
    // Error lines pass every file level from 1 up, so all of them are in the file.
    EXPECT_EQ(test::ReadLogTexts(dir / "Corvantis.0.log").size(), 1500u);
}

// The same records make the same files, byte for byte, whoever writes them: rotations fall on the same lines.
TEST(LogMtTest, WriterThreadWritesTheSameFilesAsCommitters)
{
    const auto writeAll = [](const fs::path& folder, bool writerThread) {
        CLog log;
        if (writerThread)
            log.StartFileWriter();
        log.SetFileLevel(4);
        log.SetLogFolder(folder.string());
        log.SetMaxFileSize(2000);
        for (int n = 0; n < 300; ++n) {
            CLogRecord record;
            record.isError = n % 7 == 0;
            record.time = 1700000000 + n;
            record.screenLine = "screen " + std::to_string(n);
            record.fileLine = "[curl] - 127.0.0.1:" + std::to_string(n) + " open through proxy \xc3\xa9 "
                + std::string(n % 13, '.');
            log.Write(record);
        }
        log.Flush();
    };
    test::TempDir byCommitter;
    test::TempDir byWriter;
    writeAll(byCommitter.path(), false);
    writeAll(byWriter.path(), true);
    ASSERT_TRUE(fs::exists(byCommitter.path() / "Corvantis.1.log")) << "the lines were to rotate the file";
    for (int index = 0; index < CLog::kKeptFiles; ++index) {
        const std::string name = "Corvantis." + std::to_string(index) + ".log";
        SCOPED_TRACE(name);
        ASSERT_EQ(fs::exists(byCommitter.path() / name), fs::exists(byWriter.path() / name));
        if (!fs::exists(byCommitter.path() / name))
            continue;
        std::ifstream a(byCommitter.path() / name, std::ios::binary);
        std::ifstream b(byWriter.path() / name, std::ios::binary);
        const std::string textA((std::istreambuf_iterator<char>(a)), std::istreambuf_iterator<char>());
        const std::string textB((std::istreambuf_iterator<char>(b)), std::istreambuf_iterator<char>());
        EXPECT_EQ(textA, textB);
    }
}

// A file that takes no more (here a pipe nobody reads yet) holds up only the log's writer thread: the threads
// that commit lines go on, and once the file takes data again every line arrives, in order.
TEST(LogMtTest, StalledFileDoesNotHoldCommitters)
{
    test::TempDir dir;
    const fs::path file = dir.path() / "Corvantis.0.log";
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    // Opened first, so that the log's own open (read and write) finds a reader and the pipe stays open.
    const int reader = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    CLog log;
    log.StartFileWriter();
    log.SetFileLevel(2);
    log.SetLogFolder(dir.str());

    // Far more than a pipe holds (64 KiB).
    constexpr int kLines = 4000;
    auto committed = std::async(std::launch::async, [&] {
        for (int n = 0; n < kLines; ++n)
            CLogMessage(log, kLogInfo) << "line " << n << " " << std::string(60, 'x');
    });
    const bool committersWentOn = committed.wait_for(std::chrono::seconds(30)) == std::future_status::ready;

    // The pipe is read from now on: the writer gets through, and the committers too if they were held.
    std::string text;
    std::atomic<bool> flushed { false };
    std::thread drain([&] {
        char buffer[65536];
        for (;;) {
            const ssize_t n = ::read(reader, buffer, sizeof buffer);
            if (n > 0) {
                text.append(buffer, static_cast<size_t>(n));
                continue;
            }
            if (flushed.load()) {
                // Everything is in the pipe by now: what is left comes out without waiting.
                ssize_t rest = 0;
                while ((rest = ::read(reader, buffer, sizeof buffer)) > 0)
                    text.append(buffer, static_cast<size_t>(rest));
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    committed.wait();
    log.Flush();
    flushed = true;
    drain.join();
    ::close(reader);
    EXPECT_TRUE(committersWentOn) << "a committing thread waited for the file";

    std::istringstream lines(text);
    int next = 0;
    for (std::string line; std::getline(lines, line);) {
        std::string body;
        ASSERT_TRUE(test::StripTimeStamp(line, body)) << line;
        ASSERT_EQ(body, "line " + std::to_string(next) + " " + std::string(60, 'x'));
        ++next;
    }
    EXPECT_EQ(next, kLines);
}

} // namespace
} // namespace corvantis
