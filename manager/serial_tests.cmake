# Read by CTest after the discovered tests of manager_tests: the dialog
# scripts of the host-locator test type into windows and wait on modal
# loops, which a machine saturated by the other tests can starve; they run
# with nothing beside them.
set_tests_properties(
  "ManagerWindowsDisplayTest.HostLocatorSettingsRegisterAndChangePassword"
  "ManagerWindowsDisplayTest.LiveUpdateVerifiedThenRefused"
  PROPERTIES RUN_SERIAL TRUE)
