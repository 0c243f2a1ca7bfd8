#pragma once
// The kind of one task of a job request of the job agent, the live-casting program or
// the stream repeater, converted from the task's "type" text.
namespace JobSchedule {

enum TaskType : int {
  RemoteCopy = 0,
  RemoteDelete = 1,
  RemoteRun = 2,
  TerminateProcess = 3,
  CloseWindow = 4,
  StartSystemService = 5,
  StopSystemService = 6,
  RestartService = 7,
  RestartDevice = 8,
  ShutdownDevice = 9,
  WakeOnLan = 10,
  UpdateTime = 11,
  UpdateTimeRestart = 12,
  NetworkDhcp = 13,
  NetworkDhcpRestart = 14,
  NetworkStatic = 15,
  NetworkStaticRestart = 16,
  ModifyComputerName = 17,
  ModifyComputerNameRestart = 18,
  RotateScreen = 19,
  SetRepository = 20,
  DoNothing = 21,
  UpdateClient = 22,
  DeviceIdentify = 23,
  DeviceIdentifyHide = 24,
  SystemModify = 25,
  SystemModifyRestart = 26,
  SendStart = 27,
  SendStop = 28,
  RecordStart = 29,
  RecordStop = 30,
  ChangePort = 31,
  ChangeStreamInfo = 32,
  Capture = 33,
  PTZ = 34,
  StartStreamingServer = 35,
  StopStreamingServer = 36,
  StartStreaming = 37,
  StopStreaming = 38,
  Diagnosis = 39,
  UnknownTask = 40,  // any other text
};

}  // namespace JobSchedule
