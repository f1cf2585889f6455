/*
 * Drives Progress with a fake clock (a lambda returning a local now that each step sets) and an
 * in-memory stream, then checks the text written. The tests cover the plain lines at tenths and
 * after five seconds, the in-place bar, and the silence ShowAfter gives short work. Each Progress
 * lives in its own braces, so its destructor has written before the text is read.
 */
#include "tools/simdex/Progress.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace simdex::cli {
namespace {

// What a Progress wrote into memory, read after it is gone.
class Captured {
 public:
  // open_memstream keeps data_ and size_ current after each flush or close; the buffer is freed
  // only after fclose.
  Captured() : file_(open_memstream(&data_, &size_)) {}
  ~Captured() {
    if (file_) std::fclose(file_);
    std::free(data_);
  }
  std::FILE* file() { return file_; }
  std::string Text() {
    std::fflush(file_);
    return std::string(data_, size_);
  }

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::FILE* file_;
};

int Lines(const std::string& text) {
  int n = 0;
  for (char c : text) n += c == '\n';
  return n;
}

TEST(Progress, PlainLinesComeEveryTenthOrEveryFiveSeconds) {
  double now = 0;
  Captured out;
  {
    Progress p("insert", "rows", 1000, out.file(), false, [&] { return now; });
    for (int done = 1; done <= 1000; ++done) {
      // One row per millisecond, so each hundred rows is a new tenth and there are ten lines. At
      // 500 the rate is 500 rows / 0.5 s, and the 0.5 s left rounds to "0:01".
      now = done * 0.001;
      p.Update(done);
    }
    p.Finish(1000);
  }
  const std::string text = out.Text();
  EXPECT_EQ(Lines(text), 10) << text;
  EXPECT_NE(text.find("insert: 500 of 1000 rows (50%), 1000 rows/s, 0:01 left\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("insert: 1000 of 1000 rows (100%), 1000 rows/s\n"), std::string::npos)
      << text;

  // Slow work without a known total: one line per 5 seconds, and one for the
  // end.
  Captured slow;
  now = 0;
  {
    Progress p("insert", "rows", std::nullopt, slow.file(), false, [&] { return now; });
    for (int done = 1; done <= 12; ++done) {
      // One row per second with no total: lines come only at 5 and 10 seconds. Finish adds the
      // line for 12 because the periodic lines stopped short.
      now = done;
      p.Update(done);
    }
    p.Finish(12);
  }
  EXPECT_EQ(slow.Text(),
            "insert: 5 rows, 1 rows/s\ninsert: 10 rows, 1 rows/s\n"
            "insert: 12 rows, 1 rows/s\n");
}

TEST(Progress, TheBarRedrawsInPlaceAndEndsItsLine) {
  double now = 0;
  Captured out;
  {
    Progress p("insert", "rows", 4, out.file(), true, [&] { return now; });
    now = 1;
    p.Update(1);
    now = 2;
    p.Update(2);
  }  // stopped early: the line still ends
  const std::string text = out.Text();
  // No Finish ran, so the only newline is the destructor's, at the very end.
  EXPECT_EQ(text.find('\n'), text.size() - 1) << text;
  // 2 of 4 fills 15 of 30 cells; "%3.0f" pads 50 to " 50", hence the two spaces.
  EXPECT_NE(text.find("\rinsert [" + std::string(15, '#') + std::string(15, '.') + "] 2/4  50%"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("0:02 left"), std::string::npos) << text;

  // Quiet leaves the stream null, so Update and Finish return at once.
  Progress quiet("insert", "rows", 4, true);
  quiet.Update(4);
  quiet.Finish(4);  // writes nowhere: nothing to see, nothing to crash
}

// Short work shows nothing; long work shows the same lines as always, from
// the moment the delay has passed.
TEST(Progress, ShowAfterHidesShortWork) {
  for (bool terminal : {false, true}) {
    double now = 0;
    Captured shortWork;
    {
      Progress p("knn", "queries", 100, shortWork.file(), terminal, [&] { return now; });
      p.ShowAfter(1);
      for (int done = 1; done <= 100; ++done) {
        // 100 queries 9 ms apart end at 0.9 s, inside the 1 s delay, so neither Update nor Finish
        // shows anything.
        now = done * 0.009;
        p.Update(done);
      }
      p.Finish(100);
    }
    EXPECT_EQ(shortWork.Text(), "") << terminal;

    Captured longWork;
    now = 0;
    {
      Progress p("knn", "queries", 100, longWork.file(), terminal, [&] { return now; });
      p.ShowAfter(1);
      for (int done = 1; done <= 100; ++done) {
        // At 0.1 s per query the delay ends at query 10, the first tenth, so the plain output
        // starts with that line and still has ten lines.
        now = done * 0.1;
        p.Update(done);
      }
      p.Finish(100);
    }
    const std::string text = longWork.Text();
    if (terminal) {
      EXPECT_NE(text.find("100/100 100%"), std::string::npos) << text;
    } else {
      EXPECT_EQ(text.find("knn: 10 of 100"), 0u) << text;
      EXPECT_EQ(Lines(text), 10) << text;
    }
  }
}

}  // namespace
}  // namespace simdex::cli
