/*
 * Turns a layout record tree into indented text, so that two trees can be compared as strings, and
 * supplies the file, folder and process helpers the record tests stand on. DumpTll walks the tree
 * from the top record down and hands each field to one Dumper, whose stream and depth are shared
 * by the nested callbacks. The file helpers read and write raw bytes, so text comparisons are
 * exact down to the line ends. ScratchDir ties a temporary folder to a scope, and RunXmllint
 * starts xmllint as a child process and waits for its exit code.
 */
#include "CTLLHelperTestSupport.h"

#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>

// POSIX leaves this declaration to the program. It is passed on below so that xmllint runs with
// the same environment as the test.
extern char** environ;

namespace {

// Collects the dump. Every line goes through the text form of Line, which is the one place that
// applies the indent, so code that raises depth has to lower it again by the same amount.
class Dumper {
 public:
  std::ostringstream out;
  int depth = 0;

  void Line(const std::string& key, const std::string& value) {
    // Two spaces for each level: at depth 2 a name comes out as four spaces, then "strName=first".
    out << std::string(static_cast<size_t>(depth) * 2, ' ') << key << "=" << value << "\n";
  }
  void Line(const std::string& key, long long value) { Line(key, std::to_string(value)); }
  // Nine significant digits are enough to tell any two different floats apart, so equal text means
  // equal values. 1.5f prints as 1.5, and 0.1f as 0.100000001.
  void Float(const std::string& key, float v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.9g", static_cast<double>(v));
    Line(key, buf);
  }
  template <class T, class F>
  void List(const std::string& key, const TllList<T>& list, F each) {
    // A null list and an empty one are different states of a record, so they print differently:
    // "null" here, "[0]" below.
    if (!list) {
      Line(key, "null");
      return;
    }
    Line(key, "[" + std::to_string(list->size()) + "]");
    // The index lines sit one level below the key and the fields of an entry two levels below. A
    // list of one entry at depth 0 gives "key=[1]", then "#=0" after two spaces, then the fields
    // after four.
    ++depth;
    for (size_t i = 0; i < list->size(); ++i) {
      Line("#", static_cast<long long>(i));
      ++depth;
      each((*list)[i]);
      --depth;
    }
    --depth;
  }
  void Strings(const std::string& key, const TllStringList& list) {
    List(key, list, [&](const std::string& s) { Line("text", s); });
  }
};

}  // namespace

// The fields are listed by hand. A field added to a record is not compared by the tests until it
// gets a line here, and a reader or writer that loses it would go unnoticed. The callbacks hold d
// by reference and run before List returns.
std::string DumpTll(const _TLLFILEFORMAT& t) {
  Dumper d;
  d.Line("strContentID", t.strContentID);
  d.Line("strPlayerType", t.strPlayerType);
  d.Line("strName", t.strName);
  d.Line("strFileID", t.strFileID);
  d.Line("strVersion", t.strVersion);
  d.Line("bNaturalFill", t.bNaturalFill);
  d.Line("bIrregularForm", t.bIrregularForm);
  d.Line("nColumns", t.nColumns);
  d.Line("nRows", t.nRows);
  d.Line("nBoundaryWidth", t.nBoundaryWidth);
  d.Line("nBoundaryHeight", t.nBoundaryHeight);
  d.Line("strWallID", t.strWallID);
  d.List("pMonitorList", t.pMonitorList, [&](const _MONITORFORMAT& m) {
    d.Line("strModelName", m.strModelName);
    d.Line("nResolutionWidth", m.nResolutionWidth);
    d.Line("nResolutionHeight", m.nResolutionHeight);
    d.Line("nPanelWidth", m.nPanelWidth);
    d.Line("nPanelHeight", m.nPanelHeight);
    d.Line("nBezelLeftRight", m.nBezelLeftRight);
    d.Line("nBezelTopBottom", m.nBezelTopBottom);
    d.Line("strID", m.strID);
    d.Line("strSpare", m.strSpare);
    d.Line("strMapID", m.strMapID);
    d.Line("strDevID", m.strDevID);
    d.Line("nPositionX", m.nPositionX);
    d.Line("nPositionY", m.nPositionY);
    d.Line("nWidth", m.nWidth);
    d.Line("nHeight", m.nHeight);
    d.Line("nAngle", m.nAngle);
  });
  if (!t.pMatrixSwitcher) {
    d.Line("pMatrixSwitcher", "null");
  } else {
    const _MATRIXSWITCHERFORMAT& m = *t.pMatrixSwitcher;
    // No closing brace is printed; the return to the outer indent ends the block. The depth is
    // changed by hand here because the switcher is a single record and does not pass through List.
    d.Line("pMatrixSwitcher", "{");
    ++d.depth;
    d.Line("strName", m.strName);
    d.Line("strModel", m.strModel);
    d.Line("strIPAddress", m.strIPAddress);
    d.Line("nPort", m.nPort);
    d.Line("strUseAuthority", m.strUseAuthority);
    d.Line("strAuthorityLevel", m.strAuthorityLevel);
    d.Line("strPassword", m.strPassword);
    d.Line("strType", m.strType);
    d.List("pOutputList", m.pOutputList, [&](const _MSOUTPUT& o) {
      d.Line("id", o.id);
      d.Line("number", o.number);
      d.Line("name", o.name);
    });
    --d.depth;
  }
  d.List("pMediaContentsList", t.pMediaContentsList, [&](const _MEDIACONTENTSFORMAT& g) {
    d.Line("nID", g.nID);
    d.Line("strName", g.strName);
    d.Line("nSize", g.nSize);
    d.Line("nZOrder", g.nZOrder);
    d.Line("nPositionX", g.nPositionX);
    d.Line("nPositionY", g.nPositionY);
    d.Line("nWidth", g.nWidth);
    d.Line("nHeight", g.nHeight);
    d.List("pMediaSourceList", g.pMediaSourceList, [&](const _MEDIAFILEFORMAT& s) {
      d.Line("strName", s.strName);
      d.Line("strType", s.strType);
      d.Line("strTypeGUID", s.strTypeGUID);
      d.Line("strFileID", s.strFileID);
      d.Line("strFileName", s.strFileName);
      d.Line("nClipStart", s.nClipStart);
      d.Line("nClipEnd", s.nClipEnd);
      d.Line("nMovieVolume", s.nMovieVolume);
      d.Line("nOutputMode", s.nOutputMode);
      d.Line("strProtocol", s.strProtocol);
      d.Line("strIPAddress", s.strIPAddress);
      d.Line("strCameraIPAddress", s.strCameraIPAddress);
      d.Line("nPort", s.nPort);
      d.Line("nStartTime", s.nStartTime);
      d.Line("nDuration", s.nDuration);
      d.Line("bRBXTilora", s.bRBXTilora);
      d.Line("bRBXTiloraAbsent", s.bRBXTiloraAbsent);
      d.List("pEffectList", s.pEffectList, [&](const _Effect& e) {
        d.Line("strName", e.strName);
        d.Line("strDirection", e.strDirection);
        d.Line("strOption", e.strOption);
        d.Line("strDiv", e.strDiv);
        d.Line("strDelay", e.strDelay);
        d.Line("strDelayDirection", e.strDelayDirection);
        d.Line("nDuration", e.nDuration);
      });
      d.List("pEffectDepList", s.pEffectDepList, [&](const _EffectDep& e) {
        d.Line("strDirection", e.strDirection);
        d.Line("nDelay", e.nDelay);
        d.Line("strVmID", e.strVmID);
      });
      d.Line("strInputName", s.strInputName);
      d.Line("strInputID", s.strInputID);
      d.Line("nInputNumber", s.nInputNumber);
      d.Line("strInputSpare", s.strInputSpare);
    });
  });
  // The stored count is dumped apart from the list's own length, so a tree where the two disagree
  // shows both numbers.
  d.Line("nSceneSize", t.nSceneSize);
  d.List("pSceneList", t.pSceneList, [&](const _SCENEFORMAT& s) {
    d.Line("nNo", s.nNo);
    d.Line("strName", s.strName);
    d.Line("nPlayTime", s.nPlayTime);
    d.Line("bContinue", s.bContinue);
    d.Line("bHide", s.bHide);
    d.Line("strDurationPolicy", s.strDurationPolicy);
    d.Line("nScreenSize", s.nScreenSize);
    d.List("pScreenList", s.pScreenList, [&](const _SCREENFORMAT& c) {
      d.Line("strName", c.strName);
      d.Line("strDuration", c.strDuration);
      d.Line("strID", c.strID);
      d.Line("nZOrder", c.nZOrder);
      d.Line("nStartTime", c.nStartTime);
      d.Line("nDuration", c.nDuration);
      d.Line("nMcID", c.nMcID);
      d.Line("nSyncGroupID", c.nSyncGroupID);
      d.Line("nResX", c.nResX);
      d.Line("nResY", c.nResY);
      d.Line("nResWidth", c.nResWidth);
      d.Line("nResHeight", c.nResHeight);
      d.Line("nRBXTLPositionX", c.nRBXTLPositionX);
      d.Line("nRBXTLPositionY", c.nRBXTLPositionY);
      // These four are floats and need Float. Line would convert them to long long and print 0.5
      // as 0.
      d.Float("fSrcX", c.fSrcX);
      d.Float("fSrcY", c.fSrcY);
      d.Float("fSrcWidth", c.fSrcWidth);
      d.Float("fSrcHeight", c.fSrcHeight);
      d.Line("nRBXTLPosition", c.nRBXTLPosition);
      d.Line("nRBXTLGiven", c.nRBXTLGiven);
      d.Line("nDestX", c.nDestX);
      d.Line("nDestY", c.nDestY);
      d.Line("nDestWidth", c.nDestWidth);
      d.Line("nDestHeight", c.nDestHeight);
      d.Line("nAngle", c.nAngle);
      d.Strings("pOutputList", c.pOutputList);
    });
    d.List("pSectionList", s.pSectionList, [&](const _SECTIONFORMAT& c) {
      d.Line("strID", c.strID);
      d.Line("strName", c.strName);
      d.Line("strDuration", c.strDuration);
      d.Strings("pMonitorIDList", c.pMonitorIDList);
      d.Strings("pMcIDList", c.pMcIDList);
    });
  });
  d.List("pFileItemList", t.pFileItemList, [&](const _FILEITEMFORMAT& f) {
    d.Line("strFileID", f.strFileID);
    d.Line("strFileHashValue", f.strFileHashValue);
    d.Line("llFileSize", static_cast<long long>(f.llFileSize));
    d.Line("strFileName", f.strFileName);
  });
  return d.out.str();
}

std::filesystem::path RecordFixture(const std::string& name) {
  return std::filesystem::path(TLL_TEST_FIXTURES) / "records" / name;
}

std::filesystem::path SharedFixture(const std::string& name) {
  return std::filesystem::path(TLL_TEST_FIXTURES) / name;
}

// Binary mode keeps line ends as they are on disk. A file that cannot be opened gives an empty
// string, not an error, so a missing golden file shows up as a text difference.
std::string ReadText(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
// before the function returns. Earlier content is cut off first.
void WriteText(const std::filesystem::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

ScratchDir::ScratchDir() {
  // mkdtemp overwrites the six X characters in place, so it needs a writable buffer of its own.
  // When it fails, m_path stays empty.
  std::string t = (std::filesystem::temp_directory_path() / "tl-records-XXXXXX").string();
  if (::mkdtemp(t.data())) m_path = t;
}

ScratchDir::~ScratchDir() {
  // The error_code form reports a failed removal without throwing, which matters in a destructor.
  // The empty check skips the case where no folder was made.
  std::error_code ec;
  if (!m_path.empty()) std::filesystem::remove_all(m_path, ec);
}

int RunXmllint(const std::filesystem::path& path) {
  std::string file = path.string();
  // argv takes pointers to non-const char, so the arguments are local arrays and a string copy,
  // all of which live until the child has been waited for.
  char arg0[] = "xmllint";
  char arg1[] = "--noout";
  char* argv[] = {arg0, arg1, file.data(), nullptr};
  pid_t pid = 0;
  // posix_spawnp looks the program up on PATH and returns an error number directly, so any
  // non-zero result means no child to wait for.
  if (::posix_spawnp(&pid, "xmllint", nullptr, nullptr, argv, environ) != 0) return 127;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return 127;
  // An exit code exists only if the child ended by itself. One killed by a signal gives 128, so it
  // cannot pass for the 0 of a well-formed file.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}
