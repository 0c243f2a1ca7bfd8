#pragma once
// The job that runs one contents, schedule or text update on a dispatcher worker.
#include <memory>
#include <string>

#include <launchpad/ServiceObject.h>
#include <wireparse/TiloraParser.h>

#include "ContentsUpdater.h"

class UpdateObject : public ServiceObject {
 public:
  UpdateObject(ContentsUpdater* updater, UpdateKind kind, std::unique_ptr<TiloraParser> announcement)
      : m_updater(updater), m_kind(kind), m_announcement(std::move(announcement)) {}
  bool DoProcess(void* context) override;

 private:
  ContentsUpdater* m_updater;
  UpdateKind m_kind;
  std::unique_ptr<TiloraParser> m_announcement;
};
