#pragma once
// What crosses between the matrix-switch manager and a switcher driver plug-in.
//
// Plug-in boundary rule: the interfaces below are C++ classes passed by pointer, and
// their operations take std::string and std::vector. A driver plug-in must therefore be
// built with the same compiler and C++ standard library as the program that loads it
// (this tree's build); the marker of the plug-in (PlugInMarker.h) carries
// kMatrixInterfaceVersion, and the loader refuses a plug-in built against another one.
// Only the factory CreateConnect has C linkage; the caller deletes what it returns
// through the virtual destructor while the plug-in is still loaded.
#include <cstdint>
#include <string>
#include <vector>

// Bump whenever anything in this header changes shape (members, slot order, types).
constexpr uint32_t kMatrixInterfaceVersion = 1;

// One tie: the switcher input and output as the switcher's protocol writes them.
struct _SOURCEINFO {
  std::string input;
  std::string output;
  int signalType = 2;  // 0 audio only, 1 video only, anything else video and audio
};

// One switcher model a driver supports.
struct _MATRIX_MODEL {
  std::string reserved;  // always empty
  std::string modelName;  // the key by which the manager selects a driver
  std::string inputs;     // number of inputs, decimal text
  std::string outputs;    // number of outputs, decimal text
  std::string sourceLabel;
};

using SourceInfoList = std::vector<_SOURCEINFO>;
using MatrixModelList = std::vector<_MATRIX_MODEL>;

// Login level of a password command.
enum AUTHORITY : int { AUTHORITY_ADMIN = 0, AUTHORITY_USER = 1 };

// Command codes; each names the script template that gives its switcher-side text.
enum COMMON_CMD : int {
  CMD_TIE = 0,
  CMD_MULTI_TIE = 1,
  CMD_VIDEO_MUTE = 2,
  CMD_VIDEO_UNMUTE = 3,
  CMD_VIDEO_GLOBAL_MUTE = 4,
  CMD_VIDEO_GLOBAL_UNMUTE = 5,
  CMD_AUDIO_MUTE = 6,
  CMD_AUDIO_UNMUTE = 7,
  CMD_AUDIO_GLOBAL_MUTE = 8,
  CMD_AUDIO_GLOBAL_UNMUTE = 9,
  CMD_GET_ALL_MUTE = 10,
  CMD_PRESET_SAVE = 11,
  CMD_PRESET_RECALL = 12,
  CMD_SET_INPUT_NAME = 13,
  CMD_GET_INPUT_NAME = 14,
  CMD_SET_OUTPUT_NAME = 15,
  CMD_GET_OUTPUT_NAME = 16,
  CMD_SET_IP = 17,
  CMD_GET_IP = 18,
  CMD_SET_ADMIN_PW = 19,
  CMD_GET_ADMIN_PW = 20,
  CMD_SET_USER_PW = 21,
  CMD_GET_USER_PW = 22,
  CMD_CLEAR_ADMIN_PW = 23,
  CMD_CLEAR_USER_PW = 24,
  CMD_PASSWORD = 25,
  CMD_GET_MS_NAME = 26,
  CMD_SET_MS_NAME = 27,
  CMD_CLEAR_MS_NAME = 28,
  CMD_RESET_SWITCHER = 29,
  CMD_RESET_ABSOLUTE = 30,
  CMD_RESET_ECIP = 31,
  CMD_GET_INFO = 32,
  CMD_GET_INPUT = 33,
  CMD_VIEW_ALL_TIES = 34,
  CMD_GET_HW = 35,
  CMD_UNUSED_36 = 36,
  CMD_UNUSED_37 = 37,
  CMD_GET_TIME = 38,
  CMD_SET_TIME = 39,
  CMD_GET_GMT = 40,
  CMD_SET_GMT = 41,
};

// Every switcher command fits one buffer of this size; a longer one is refused whole.
constexpr size_t kMatrixCmdBufferSize = 64;

// Receive time-out of the switcher dialogue, and the pause between connect attempts.
constexpr int kMatrixDefaultTimeOutMs = 30;

// Capacity the manager gives GetType for a model name, terminator included.
constexpr int kMatrixModelNameCapacity = 260;

// A driver's connection to one switcher make. Results are 1 for done unless stated.
struct IConnectMatrix {
  virtual ~IConnectMatrix() = default;
  // Loads the model list again (construction already did).
  virtual int Create() = 0;
  // One TCP exchange: greeting, login where the make wants one, the command built last,
  // one reply. True only when the command went out whole and the switcher did not
  // answer it with an error.
  virtual bool Connect() = 0;
  virtual int GetIpAddress(std::string& out) = 0;
  virtual int SetIpAddress(const std::string& address) = 0;
  virtual int GetPort(int& out) = 0;
  virtual int SetPort(int port) = 0;
  // Builds the command of code; 0 when the command was refused (too long for the buffer).
  virtual int CreateCmd(COMMON_CMD code, const std::string& text) = 0;
  virtual int CreateMultiTie(const SourceInfoList& ties) = 0;
  virtual int CreateTie(_SOURCEINFO tie) = 0;
  // Copies model number index's name with its terminator into name (capacity bytes);
  // 0 when name is null, index is out of range or the name does not fit.
  virtual int GetType(char* name, int capacity, int index) = 0;
  virtual int GetSupportModelCount(int& count) = 0;
  virtual int GetAuthority(int& use, std::string& level, std::string& password) = 0;
  // 0 when the password cannot be sent (too long for the login line).
  virtual int SetAuthority(int use, const std::string& level, const std::string& password) = 0;
  virtual int LoadModelList() = 0;
  // Empties *list, then appends every supported model in the driver's order.
  virtual int GetModelList(MatrixModelList** list) = 0;
  // Receive and connect time-out in milliseconds (kMatrixDefaultTimeOutMs until set);
  // 0 for a value that is not positive.
  virtual int SetTimeOut(int ms) = 0;
};

// A make's command builder: one command at a time in a 64-byte buffer.
struct IMatrixCmd {
  virtual ~IMatrixCmd() = default;
  // Each Make... empties the buffer and writes one command; a command that does not fit
  // leaves the buffer empty (length 0). Returns the buffer.
  virtual const uint8_t* MakeTieCmd(_SOURCEINFO tie) = 0;
  virtual const uint8_t* MakeMultiTieCmd(const SourceInfoList& ties) = 0;
  virtual const uint8_t* MakeTieAllCmd(_SOURCEINFO tie) = 0;
  virtual const uint8_t* MakeViewTieCmd(_SOURCEINFO tie) = 0;
  virtual const uint8_t* MakeMuteCmd(COMMON_CMD code, _SOURCEINFO tie) = 0;
  virtual const uint8_t* MakePresetCmd(COMMON_CMD code, const std::string& number) = 0;
  virtual const uint8_t* MakeSourceNameCmd(COMMON_CMD code, const std::string& number, const std::string& name) = 0;
  virtual const uint8_t* MakeIPCmd(COMMON_CMD code, const std::string& address) = 0;
  virtual const uint8_t* MakePWCmd(COMMON_CMD code, AUTHORITY level, const std::string& password) = 0;
  virtual const uint8_t* MakeMSNameCmd(COMMON_CMD code, const std::string& name) = 0;
  virtual const uint8_t* MakeCommonCmd(COMMON_CMD code, const std::string& value) = 0;
  // Reads the make's script into the templates.
  virtual int LoadConfig() = 0;
  // copy receives the current command (its size is the command length); returns the buffer.
  virtual const uint8_t* GetByteData(std::vector<uint8_t>& copy) = 0;
  // True when the last Make... refused its command for want of room.
  virtual bool LastRefused() const = 0;
};

// The factory every driver plug-in exports.
extern "C" {
using CreateConnectFn = IConnectMatrix* (*)();
}
#define TL_CREATE_CONNECT_NAME "CreateConnect"
