// A child for the launcher's tests. It takes the launcher's two arguments
// (<readpipe> <writepipe>), reads one command per line from <readpipe>, and
// ends with status 0 at end of file there:
//   args       writes argc and every argument, one per line, to <writepipe>
//   out TEXT   writes TEXT and a newline to standard output
//   err TEXT   writes TEXT and a newline to standard error
//   exit N     ends at once with status N
// Each command except exit is answered with "ok" on <writepipe>, so the
// parent knows it has been carried out.

#include <cstdlib>
#include <string>

#include <unistd.h>

namespace {

void WriteText(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n <= 0) _exit(20);
        done += static_cast<std::size_t>(n);
    }
}

bool ReadLine(int fd, std::string* line) {
    line->clear();
    char c;
    for (;;) {
        ssize_t n = read(fd, &c, 1);
        if (n <= 0) return false;
        if (c == '\n') return true;
        line->push_back(c);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 10;
    const int readFd = std::atoi(argv[1]);
    const int writeFd = std::atoi(argv[2]);
    std::string line;
    while (ReadLine(readFd, &line)) {
        if (line == "args") {
            std::string reply = std::to_string(argc) + "\n";
            for (int i = 0; i < argc; ++i) reply += std::string(argv[i]) + "\n";
            WriteText(writeFd, reply);
        } else if (line.compare(0, 4, "out ") == 0) {
            WriteText(1, line.substr(4) + "\n");
        } else if (line.compare(0, 4, "err ") == 0) {
            WriteText(2, line.substr(4) + "\n");
        } else if (line.compare(0, 5, "exit ") == 0) {
            _exit(std::atoi(line.c_str() + 5));
        } else {
            return 11;
        }
        WriteText(writeFd, "ok\n");
    }
    return 0;
}
