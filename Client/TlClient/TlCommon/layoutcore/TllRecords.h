#pragma once
// A whole wall layout as plain records: the content head with lists of monitors, media
// contents, scenes and file items, and the lists below them. Unlike the runtime tree,
// the records keep every monitor, screen and section of the layout, for every PC, so a
// layout can be read, changed and written back.
//
// Copying a record copies its own fields and shares its lists with the record it was
// copied from (the list pointers are shared, not the lists). A list lives as long as a
// record still refers to it, so freeing a tree never frees a list twice, and a list
// shared by two trees stays valid for both.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <layoutcore/TlRtMonitor.h>  // _MSOUTPUT, the switcher output of the runtime model

// A list of records or texts; a null pointer means "no list".
template <class T>
using TllList = std::shared_ptr<std::vector<T>>;
using TllStringList = TllList<std::string>;

template <class T>
TllList<T> NewTllList() {
  return std::make_shared<std::vector<T>>();
}

// One monitor of the wall.
struct _MONITORFORMAT {
  std::string strModelName;
  int nResolutionWidth = 0;
  int nResolutionHeight = 0;
  int nPanelWidth = 0;
  int nPanelHeight = 0;
  int nBezelLeftRight = 0;
  int nBezelTopBottom = 0;
  std::string strID;
  std::string strSpare;  // carried, never read or written with a layout
  std::string strMapID;  // VmID of the PC that drives the monitor
  // Device id of that PC, by which a wall PC finds its monitor; empty: none given.
  std::string strDevID;
  int nPositionX = 0;
  int nPositionY = 0;
  int nWidth = 0;
  int nHeight = 0;
  int nAngle = 0;
};

// The layout's matrix switcher.
struct _MATRIXSWITCHERFORMAT {
  std::string strName;
  std::string strModel;
  std::string strIPAddress;
  int nPort = 0;
  std::string strUseAuthority;
  std::string strAuthorityLevel;
  std::string strPassword;
  std::string strType;
  TllList<_MSOUTPUT> pOutputList;
};

// One transition effect of a media source.
struct _Effect {
  std::string strName;
  std::string strDirection;
  std::string strOption;
  std::string strDiv;
  std::string strDelay;
  std::string strDelayDirection;
  int nDuration = 0;
};

// One effect delay for the monitors of one PC.
struct _EffectDep {
  std::string strDirection;
  int nDelay = 0;
  std::string strVmID;
};

// One media source, every kind in one record.
struct _MEDIAFILEFORMAT {
  std::string strName;
  std::string strType;
  std::string strTypeGUID;
  // The content file's id; for network and switcher sources a key made by the reader.
  std::string strFileID;
  std::string strFileName;
  int nClipStart = 0;
  int nClipEnd = 0;
  int nMovieVolume = 0;
  int nOutputMode = 0;
  std::string strProtocol;
  std::string strIPAddress;
  std::string strCameraIPAddress;
  int nPort = 0;
  int nStartTime = 0;
  int nDuration = 0;
  int bRBXTilora = 0;
  // 1 when the layout read gave no RBXTilora: none is written back, so the source keeps
  // leaving the display's wall mode alone.
  int bRBXTiloraAbsent = 0;
  TllList<_Effect> pEffectList;       // null without effects
  TllList<_EffectDep> pEffectDepList;  // null without dependencies
  std::string strInputName;
  std::string strInputID;
  int nInputNumber = 0;
  std::string strInputSpare;  // carried, never read or written with a layout
};

// One media-contents group.
struct _MEDIACONTENTSFORMAT {
  int nID = 0;  // McID
  std::string strName;
  int nSize = 0;
  int nZOrder = 0;
  int nPositionX = 0;
  int nPositionY = 0;
  int nWidth = 0;
  int nHeight = 0;
  TllList<_MEDIAFILEFORMAT> pMediaSourceList;
};

// Bits of _SCREENFORMAT::nRBXTLGiven.
inline constexpr int kRBXTLSource = 1;         // Source/RBXTLPosition
inline constexpr int kRBXTLDestinationX = 2;   // Destination/RBXTLPositionX
inline constexpr int kRBXTLDestinationY = 4;   // Destination/RBXTLPositionY

// One group placed on one monitor during a scene.
struct _SCREENFORMAT {
  std::string strName;
  std::string strDuration;
  std::string strID;  // the monitor's id
  int nZOrder = 0;
  int nStartTime = 0;
  int nDuration = 0;
  int nMcID = 0;
  int nSyncGroupID = 0;
  int nResX = 0;
  int nResY = 0;
  int nResWidth = 0;
  int nResHeight = 0;
  int nRBXTLPositionX = 0;
  int nRBXTLPositionY = 0;
  float fSrcX = 0;
  float fSrcY = 0;
  float fSrcWidth = 0;
  float fSrcHeight = 0;
  // Below 0: the screen has no display-control positions.
  int nRBXTLPosition = 0;
  // The display-control elements a layout read gave (kRBXTL* bits). When not 0 it says
  // which of the three are written back, so a layout keeps exactly the routing it had;
  // 0 (records built by a caller): nRBXTLPosition alone decides, for all three.
  int nRBXTLGiven = 0;
  int nDestX = 0;
  int nDestY = 0;
  int nDestWidth = 0;
  int nDestHeight = 0;
  int nAngle = 0;
  TllStringList pOutputList;  // matrix-switcher outputs; null without Outputs
};

// One section of a scene.
struct _SECTIONFORMAT {
  std::string strID;
  std::string strName;
  std::string strDuration;
  TllStringList pMonitorIDList;
  TllStringList pMcIDList;  // null without MediaContentsList
};

// One scene.
struct _SCENEFORMAT {
  int nNo = 0;
  std::string strName;
  int nPlayTime = 0;
  int bContinue = 0;
  int bHide = 0;
  // DurationPolicy as the layout gives it ("1": the longest screen sets the play time);
  // empty: none given, and none written.
  std::string strDurationPolicy;
  int nScreenSize = 0;
  TllList<_SCREENFORMAT> pScreenList;  // null when ScreenSize is below 1
  TllList<_SECTIONFORMAT> pSectionList;
};

// One content file a PC downloads for the layout.
struct _FILEITEMFORMAT {
  std::string strFileID;
  std::string strFileHashValue;
  int64_t llFileSize = 0;
  std::string strFileName;
};

// The root: the content head and the lists of the layout.
struct _TLLFILEFORMAT {
  std::string strContentID;
  std::string strPlayerType;
  std::string strName;
  std::string strFileID;
  std::string strVersion;
  int bNaturalFill = 0;
  int bIrregularForm = 0;  // 1 when RegularForm is not "True"
  int nColumns = 0;        // 0 for an irregular wall
  int nRows = 0;
  int nBoundaryWidth = 0;
  int nBoundaryHeight = 0;
  // WallID as the layout gives it; empty: none given, and none written.
  std::string strWallID;
  TllList<_MONITORFORMAT> pMonitorList;
  std::shared_ptr<_MATRIXSWITCHERFORMAT> pMatrixSwitcher;  // null without a switcher
  TllList<_MEDIACONTENTSFORMAT> pMediaContentsList;
  int nSceneSize = 0;
  TllList<_SCENEFORMAT> pSceneList;
  TllList<_FILEITEMFORMAT> pFileItemList;  // null when the layout lists no files
};
