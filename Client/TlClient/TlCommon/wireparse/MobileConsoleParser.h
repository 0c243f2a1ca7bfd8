/*
 * Reads requests of the mobile console and builds the replies to them, with MobileMessageControl
 * doing the framing on both sides. An incoming body goes through Parse into an attribute tree, and
 * the getters then look single values or lists up in it by object and attribute name. For a reply,
 * a Set method stores a message id and a body, which the control fetches with GetMessageBody and
 * GetMessageW. Content lists take one more step: fragment builders fill a caller's buffer, and the
 * collected text is passed on with an id.
 */
#pragma once
// Bodies of the mobile console (ids 0x9000-0x9FFF, root "mobile"): the requests it
// sends a wall PC and the replies the PC builds for it.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <wireparse/IMobileMsgParser.h>
#include <wireparse/TlXmlParser.h>

// A plain int does not convert to this type, so a numeric status must be cast before it reaches
// SetResultStatus or SetConnectInfo. The other direction is implicit.
enum _TlmResultStatus : int {
  TLM_RESULT_OK = 0,
  TLM_RESULT_ERROR = 1,
};

// One monitor of a wall layout as the client-layout reply lists it. Any record with
// the layout model's monitor field names converts to it (see SetClientLayoutInfo).
struct MobileMonitorInfo {
  // Member order matters here: the SetClientLayoutInfo template fills this struct by position.
  // Swapping two int members, say nWidth and nHeight, would still compile and silently exchange
  // the values.
  std::string strID, strMapID, strModelName;
  int nPositionX = 0, nPositionY = 0, nWidth = 0, nHeight = 0, nAngle = 0;
  int nResolutionWidth = 0, nResolutionHeight = 0, nPanelWidth = 0, nPanelHeight = 0;
  int nBezelLeftRight = 0, nBezelTopBottom = 0;
};

// TlXmlParser is a private base, so users see this class only as an IMobileMsgParser; whatever
// they need of the tree parser has to be re-exposed by name, as GetTree is.
class MobileConsoleParser : public IMobileMsgParser, private TlXmlParser {
 public:
  static constexpr uint16_t kConnectInfo = 0x9001;
  static constexpr uint16_t kState = 0x9003;
  static constexpr uint16_t kContentsNumber = 0x9005;
  static constexpr uint16_t kClientLayout = 0x9006;
  static constexpr uint16_t kMatrixSwitcher = 0x9017;
  static constexpr size_t kWorkUnits = 260;
  static constexpr uint16_t kSampleMatrixPort = 23;  // the switcher's control port of the sample reply

  // MobileMessageControl::GetContent copies this id into the header it frames, so the reply has to
  // be built before GetContent is called.
  uint16_t GetMessageW() override { return m_messageId; }
  // MobileMessageControl::Parse calls this with a body that is already unscrambled and has a
  // length above zero.
  bool Parse(uint16_t id, const uint8_t* body, int length) override;
  // A copy of the built body; written to the debugger output unless it holds a password.
  bool GetMessageBody(std::vector<uint8_t>& out, uint32_t& length) override;

  using TlXmlParser::GetTree;

  // Requests (values as text; numbers are converted by the caller).
  bool GetConnectID(std::string& out) const { return Value("Connect Info", "ID", out, 1); }
  bool GetConnectPW(std::string& out) const { return Value("Connect Info", "Password", out, 1); }
  bool GetControlPort(std::string& out) const { return Value("Connect Info", "ControlPort", out, 1); }
  bool GetStopScheduleType(std::string& out) const { return Value("Stop Play", "Type", out, 1); }
  bool GetStopScheduleID(std::string& out) const { return Value("Stop Play", "ID", out, 1); }
  bool GetCtrlClientName(std::string& out) const { return Value("ClientControl", "Name", out, 1); }
  bool GetCtrlClientOperType(std::string& out) const { return Value("ClientControl", "Power", out, 1); }
  bool GetChangingClientMode(std::string& out) const { return Value("Mode Change", "Mode", out, 1); }
  // The type sits in an object of its own, looked up at level 2, while ID and Name come from
  // "Contents Delete" at level 1. One of these getters can therefore succeed where another fails,
  // so check each result.
  bool GetDeletingContentsType(std::string& out) const { return Value("Contents Type", "Type", out, 2); }
  bool GetDeletingContentsID(std::string& out) const { return Value("Contents Delete", "ID", out, 1); }
  bool GetDeletingContentsName(std::string& out) const { return Value("Contents Delete", "Name", out, 1); }
  // Differs from GetChangingSceneNumber in both object name and level; the two are not
  // interchangeable for the same body.
  bool GetChangingSceneNumberForSCCM(std::string& out) const { return Value("Scene Change Info", "SceneNum", out, 2); }
  bool GetChangingSceneNumber(std::string& out) const { return Value("Scene Change", "SceneNum", out, 1); }
  bool GeContentsUpdateFileID(std::string& out) const { return Value("Content", "ID", out, 2); }
  bool GeContentsUpdateFileName(std::string& out) const { return Value("Content", "Name", out, 2); }
  bool GeContentsUpdateFileSceneNum(std::string& out) const { return Value("Content", "SceneNum", out, 2); }
  bool GetRequestContentType(std::string& out) const { return Value("Contents Number Request", "Type", out, 1); }
  bool GetRequestTLLType(std::string& out) const { return Value("Contents Number Request", "TLL_Type", out, 1); }
  bool GetReqContentStartPos(std::string& out) const { return Value("Contents Info Request", "Pos", out, 1); }
  bool GetReqContentsNum(std::string& out) const { return Value("Contents Info Request", "Num", out, 1); }

  // Lists: appended to, never emptied first.
  bool GetDeleteingContentsInfoList(std::vector<std::string>& ids, std::vector<std::string>& names) const;
  // A caller that reuses its vectors for a second message must clear them first, or the entries of
  // the first message stay in front of the new ones.
  bool GetAddContentsList(std::vector<std::string>& types, std::vector<std::string>& names,
                          std::vector<std::string>& ids) const;
  bool GetDuplicationCheckContentsList(std::vector<std::string>& types, std::vector<std::string>& names,
                                       std::vector<std::string>& infos) const;
  bool GetContentsMoveInfo(std::vector<std::string>& changes) const;
  bool GetSceneContentsMoveInfo(std::vector<std::string>& changes) const;

  // Replies.
  bool SetResultStatus(uint16_t id, std::string_view objectName, _TlmResultStatus status,
                       std::string_view description);
  // The type of the last argument picks the overload: a number lands here, text in the one above.
  bool SetResultStatus(uint16_t id, std::string_view objectName, _TlmResultStatus status, int description);
  bool SetConnectInfo(_TlmResultStatus status, std::string_view installPath, std::string_view description);
  // The three client lists must be of one length.
  bool SetState(std::string_view mode, std::string_view layoutId, std::string_view layoutName, bool editor,
                int sceneNo, const std::vector<std::string>& clientNames,
                const std::vector<std::string>& clientAddresses, const std::vector<std::string>& clientStates);
  bool SetContentsNumber(int number);
  bool SetClientLayoutInfo(int clientCount, std::string_view format, std::string_view naturalFill, int boundaryWidth,
                           int boundaryHeight, std::string_view soc, const std::vector<MobileMonitorInfo>& monitors);
  // Takes the layout model's monitor records (any range of records with its field names).
  template <class MonitorRange>
  bool SetClientLayoutInfo(int clientCount, std::string_view format, std::string_view naturalFill, int boundaryWidth,
                           int boundaryHeight, std::string_view soc, const MonitorRange& monitors) {
    std::vector<MobileMonitorInfo> list;
    // Strings are converted explicitly, so the source record may hold any type a std::string can
    // be constructed from. The integers sit inside braces, where a wider source type such as a
    // 64-bit field is rejected at compile time instead of being cut.
    for (const auto& m : monitors)
      list.push_back({std::string(m.strID), std::string(m.strMapID), std::string(m.strModelName), m.nPositionX,
                      m.nPositionY, m.nWidth, m.nHeight, m.nAngle, m.nResolutionWidth, m.nResolutionHeight,
                      m.nPanelWidth, m.nPanelHeight, m.nBezelLeftRight, m.nBezelTopBottom});
    // This does not recurse: for a vector of MobileMonitorInfo the overload above matches equally
    // well, and a non-template wins over a template.
    return SetClientLayoutInfo(clientCount, format, naturalFill, boundaryWidth, boundaryHeight, soc, list);
  }
  // Takes the text collected from the fragment builders. Since most of those replace their buffer,
  // append each fragment to a separate string before building the next one.
  bool SetContentsInfo(uint16_t id, std::string_view fragment);
  bool SetMsInfo(uint16_t id, std::string_view fragment);
  // The sample switcher description. Its password is a setting, empty unless given.
  bool SetMaxtrixSInfo();
  // Only stores the value and builds nothing, so call it before SetMaxtrixSInfo.
  void SetSamplePassword(std::string password) { m_samplePassword = std::move(password); }

  // Fragment builders: the fragment replaces the buffer; its length in UTF-16 units is
  // added to the running total.
  bool SetImageInfo(std::string& buffer, int& total, std::string_view id, std::string_view name,
                    std::string_view type, uint64_t size, std::string_view thumbName, int width, int height);
  // The running total differs from the byte count of the buffer as soon as text is not ASCII: "é"
  // takes two bytes in UTF-8 but adds 1, and a character outside the basic plane takes four bytes
  // and adds 2. Start the total at zero for each new list.
  bool SetVideoInfo(std::string& buffer, int& total, std::string_view id, std::string_view name,
                    std::string_view type, uint64_t size, std::string_view thumbName, int width, int height,
                    int duration);
  bool SetTLLInfo(std::string& buffer, int& total, std::string_view id, std::string_view name, uint64_t size,
                  uint64_t fileTime, std::string_view type, std::string_view thumbName,
                  const std::vector<std::string>& sceneThumbs);
  bool SetPCScreenInfo(std::string& buffer, int& total, std::string_view id, std::string_view name,
                       std::string_view type, std::string_view address, int port);
  bool SetIPCameraInfo(std::string& buffer, int& total, std::string_view id, std::string_view name,
                       std::string_view type, std::string_view repeaterAddress, std::string_view cameraAddress,
                       int port);
  bool SetMatrixSwitcherInputInfo(std::string& buffer, int& total, std::string_view id, std::string_view name,
                                  std::string_view type, std::string_view number);
  bool SetStreamContentInfo(std::string& buffer, int& total, std::string_view id, std::string_view name,
                            std::string_view type, std::string_view protocol, std::string_view address, int port);
  bool SetStreamContentInfo(std::string& buffer, int& total);
  bool SetMatrixSwitchInfo(std::string& buffer, int& total);
  // Appended to the buffer; the three output lists must be of one length.
  bool SetMatrixSwitcherDeviceInfo(std::string& buffer, int& total, std::string_view name, std::string_view model,
                                   std::string_view type, std::string_view address, int port,
                                   std::string_view useAuthority, std::string_view authorityLevel,
                                   std::string_view password, const std::vector<std::string>& outputIds,
                                   const std::vector<std::string>& outputNames,
                                   const std::vector<unsigned>& outputNumbers);

 private:
  using TlXmlParser::GetMessageBody;  // the 16-bit form stays inside
  // The lookup is not told which message is expected, so a getter called for the wrong message
  // simply searches the tree at hand. Check GetMessageW before choosing getters.
  bool Value(std::string_view object, std::string_view attribute, std::string& out, int level) const {
    return Lookup(object, attribute, out, level, LookupKind::Plain);
  }
  std::vector<const _TlObject*> GetObjectList(std::string_view outer, std::string_view child, int level) const;
  // Each row pairs an attribute name with the list that receives its values, which lets one
  // routine serve getters with one, two or three lists. The row pointers are borrowed for the
  // call.
  bool ListOf(std::string_view outer, std::string_view child,
              std::initializer_list<std::pair<std::string_view, std::vector<std::string>*>> rows) const;
  // A builder whose body carries a password must pass false for debugOut, so that GetMessageBody
  // keeps the text out of the debugger output.
  bool Store(uint16_t id, const std::string& content, bool debugOut);
  // Needs no parser state, hence static: it works only on the caller's buffer and total. Without
  // append, the earlier buffer content is lost.
  static bool Fragment(std::string& buffer, int& total, const TlBodyWriter& w, bool append = false);

  std::string m_samplePassword;
};
