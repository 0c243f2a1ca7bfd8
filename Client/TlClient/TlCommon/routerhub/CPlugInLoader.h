#pragma once
// Finds the switcher driver plug-ins in the folder "MSCPlugins" beside the program,
// loads those that pass the checks, and selects the driver of a switcher model.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <routerhub/IConnectMatrix.h>

class CPlugInLoader {
 public:
  CPlugInLoader();
  ~CPlugInLoader();
  CPlugInLoader(const CPlugInLoader&) = delete;
  CPlugInLoader& operator=(const CPlugInLoader&) = delete;

  // Scans the plug-in folder and loads every plug-in that passes the checks (the very
  // file checked, through its open descriptor); returns
  // the number of drivers now held. Each call scans again and appends.
  int LoadPlugIns();
  // Selects the last driver in load order that lists modelName (case-sensitive).
  // 0 for an empty name or one no driver lists (the selection then stays).
  int SetMatSwitcherType(std::string_view modelName);
  // Appends every driver's models, in load order; 1.
  int GetMatSwitcherModel(MatrixModelList* out);
  // The selected driver, still owned by the loader; null before a selection.
  IConnectMatrix* ReturnCtrl() const { return m_pSelected; }
  size_t DriverCount() const { return m_drivers.size(); }

  // The plug-in folder: <install folder>/MSCPlugins.
  static std::string PlugInFolder();

 private:
  struct ModuleCloser {
    void operator()(void* handle) const;
  };
  using Module = std::unique_ptr<void, ModuleCloser>;

  bool LoadOne(int folderFd, const std::string& folder, const std::string& name);
  // Loads the libraries a plug-in finds beside itself ($ORIGIN in its search path), as
  // its own load would have, had it been loaded by its name in the folder.
  void LoadDependencies(const std::string& folder, const std::vector<std::string>& needed,
                        const std::string& runPath);

  std::vector<std::unique_ptr<IConnectMatrix>> m_drivers;  // load order
  std::vector<Module> m_modules;                            // same index as the driver
  std::vector<Module> m_dependencies;                       // closed after the modules
  IConnectMatrix* m_pSelected = nullptr;
};

