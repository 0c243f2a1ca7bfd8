// The face-analysis engine as its host sees it: plain C functions and the records they
// hand over. Records keep the byte offsets the host reads them at.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
class CUAManager;
extern "C" {
#else
typedef struct CUAManager CUAManager;
#endif

// Result codes of the interface.
#define UA_OK 0
#define UA_CAMERA_LOST 3
#define UA_ERR_BAD_ARGUMENT 0x100
#define UA_RET_PAUSE 0x200
#define UA_RET_STOP 0x300
#define UA_RET_RESUME 0x400
#define UA_ERR_NOT_STOPPED 0x500

// Engine modes of UAStartParam.mode.
#define UA_MODE_AUDIENCE 0
#define UA_MODE_TRAFFIC 1
#define UA_MODE_DUAL 2

typedef struct UAStartParam {
  uint32_t width;         // frame width in pixels
  uint32_t height;        // frame height in pixels
  uint32_t mode;          // 0 audience, 1 traffic, 2 both
  uint8_t gaFlagA;        // audience mode only: adds module bit 4
  uint8_t gaFlagB;        // audience mode only: adds module bit 2
  uint8_t reserved0[2];
  uint32_t reportPeriod;  // ms between reports; below 1000 the configured period is used
  int32_t trafficRect[4]; // x, y, width, height of the passer-by counting rectangle
  uint8_t reserved1[4];
  int32_t option;
} UAStartParam;

typedef struct UAAudienceRecord {
  uint32_t id;
  uint8_t ageClass;       // 0 undecided, 1..3, 255 tied
  uint8_t gender;         // 0 undecided, 1 or 2, 255 tied
  uint8_t reserved0[2];
  uint32_t dwellTime;
  uint32_t attentionTime;
  uint32_t firstSeen;
  uint32_t lastSeen;
  int32_t box[4];         // x, y, width, height
  uint8_t firstFrame;
  uint8_t finalRecord;
  uint8_t reserved1[2];
  int32_t eyeCentre[2];   // midpoint of landmarks 1 and 2
  int32_t noseCentre[2];  // midpoint of landmarks 3 and 4
  int32_t holdCounter;    // main-viewer hold: -1 no candidate, 0 neutral, else frames left
  uint8_t poseDone;
  uint8_t reserved2[3];
  float pitch;
  float roll;
  float yaw;
} UAAudienceRecord;

typedef struct UAPedestrianRecord {
  uint32_t id;
  uint8_t reserved0;
  uint8_t becameAudience; // final record: 1 when a face was found on the passer-by
  uint8_t finalRecord;
  uint8_t reserved1;
  uint32_t firstSeen;
  uint32_t writtenAt;     // final record: when it was written; else 0
  int32_t box[4];         // live record: tracked box; final record: 0
} UAPedestrianRecord;

// Never leaves the process: natural alignment (56 bytes on 64-bit hosts).
typedef struct UAReport {
  uint8_t valid;
  uint32_t audienceTotal;
  uint32_t audienceCount;
  UAAudienceRecord* audience;
  uint32_t pedestrianTotal;
  uint32_t pedestrianCount;
  UAPedestrianRecord* pedestrians;
  uint32_t countedPassers;
  uint32_t countedPassers2;
  uint8_t mainViewerPresent;
  uint32_t mainViewerId;
} UAReport;

typedef void (*UAEventCallback)(UAReport* report);

const char* OPSE_UAGetVersion(void);
int OPSE_UAStart(const UAStartParam* param);
int OPSE_UAStop(void);
int OPSE_UAPause(void);
int OPSE_UAResume(void);
int OPSE_UASetCallbackForEvent(UAEventCallback callback);
int OPSE_CallBackCamera(const unsigned char* frame, int length);
int OPSE_UASetTrafficRect(void);
int OPSE_SetCameraCallbackFunction(const int32_t* value);
void OPSE_SetCore(int core);

int OPSE_UAStartEx(const UAStartParam* param, CUAManager** out);
int OPSE_UAStopEx(CUAManager* instance);
int OPSE_UASetCallbackForEventEx(CUAManager* instance, UAEventCallback callback);
int OPSE_CallBackCameraEx(CUAManager* instance, const unsigned char* frame, int length);
int OPSE_UASetTrafficRectEx(CUAManager* instance, const int32_t rect[4]);
int OPSE_UAGetEngineStatusEx(void);

#ifdef __cplusplus
}

static_assert(sizeof(UAStartParam) == 44 && offsetof(UAStartParam, reportPeriod) == 16 &&
              offsetof(UAStartParam, trafficRect) == 20 && offsetof(UAStartParam, option) == 40);
static_assert(sizeof(UAAudienceRecord) == 80 && offsetof(UAAudienceRecord, ageClass) == 4 &&
              offsetof(UAAudienceRecord, gender) == 5 && offsetof(UAAudienceRecord, dwellTime) == 8 &&
              offsetof(UAAudienceRecord, attentionTime) == 12 &&
              offsetof(UAAudienceRecord, firstSeen) == 16 && offsetof(UAAudienceRecord, lastSeen) == 20 &&
              offsetof(UAAudienceRecord, box) == 24 && offsetof(UAAudienceRecord, firstFrame) == 40 &&
              offsetof(UAAudienceRecord, finalRecord) == 41 &&
              offsetof(UAAudienceRecord, eyeCentre) == 44 &&
              offsetof(UAAudienceRecord, noseCentre) == 52 &&
              offsetof(UAAudienceRecord, holdCounter) == 60 &&
              offsetof(UAAudienceRecord, poseDone) == 64 && offsetof(UAAudienceRecord, pitch) == 68 &&
              offsetof(UAAudienceRecord, roll) == 72 && offsetof(UAAudienceRecord, yaw) == 76);
static_assert(sizeof(UAPedestrianRecord) == 32 && offsetof(UAPedestrianRecord, becameAudience) == 5 &&
              offsetof(UAPedestrianRecord, finalRecord) == 6 &&
              offsetof(UAPedestrianRecord, firstSeen) == 8 &&
              offsetof(UAPedestrianRecord, writtenAt) == 12 && offsetof(UAPedestrianRecord, box) == 16);
#if UINTPTR_MAX == 0xFFFFFFFFFFFFFFFFu
static_assert(sizeof(UAReport) == 56 && offsetof(UAReport, audience) == 16 &&
              offsetof(UAReport, pedestrians) == 32 && offsetof(UAReport, mainViewerId) == 52);
#endif
#endif
