#pragma once

#include <QString>

#include <chrono>
#include <memory>
#include <string>

namespace vesk::data::odbc {

// A running helper program and the two pipes to its standard input and output. Platform code; what is said over the
// pipes is the caller's.
class HelperProcess {
public:
    HelperProcess();
    ~HelperProcess(); // ends the program as finish() does
    HelperProcess(const HelperProcess&) = delete;
    HelperProcess& operator=(const HelperProcess&) = delete;

    // Starts the program with no arguments; false with the system's reason.
    bool start(const QString& program, QString& error);
    bool isRunning() const;
    // Writes all bytes; false once the pipe is broken.
    bool write(const std::string& bytes);
    enum class Read { Done, Closed, TimedOut };
    // Reads exactly size bytes, or tells why not before the deadline.
    Read read(char* into, std::size_t size, std::chrono::steady_clock::time_point deadline);
    // Ends the program at once and waits for it; then tells how it ended, in Spanish ("terminó con el código 3").
    QString kill();
    // Closes its input, which ends the program, and waits for it a while before ending it at once.
    void finish(std::chrono::milliseconds wait);

private:
    struct Native;
    std::unique_ptr<Native> native_;
};

} // namespace vesk::data::odbc
