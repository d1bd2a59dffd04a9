// The settings of a server entry for the host-locator service, an outside
// web service through which clients find a server by an application id and
// a user name: the service's interface address, the application id, the
// port to publish, the account (user name and the MD5 hex of its password)
// and whether the server publishes itself while it runs. They are six
// "qxl_" attributes of the entry in Servers.xml; the password is held in
// the clear in memory and scrambled only in its attribute.
#pragma once

#include <string>

#include "foundation/field_items.h"

class CQorvQxlSettingItem
    : public CQorvFieldSet<CQorvBaseQxlInterfaceUrlItem, CQorvBaseQxlAppStringIdItem,
                           CQorvBaseQxlListenPortItem, CQorvBaseQxlUsernameItem,
                           CQorvBaseQxlPasswordItem, CQorvBaseQxlAutoRunItem> {
public:
  // Empty texts, port 0, auto run false.
  CQorvQxlSettingItem() = default;

  // "qxl_interface_url", "qxl_app_string_id", "qxl_listen_port",
  // "qxl_username", "qxl_password" (the password scrambled under the
  // stored-password key), "qxl_auto_run", in this order. When a password
  // that is not empty cannot be scrambled (the kernel library is not
  // loaded, or it fails) "qxl_password" is written empty and the result is
  // false, so that a caller saving the settings does not report success
  // while the password is lost; true otherwise.
  virtual bool WriteXml(tinyxml2::XMLElement* element) const;
  // The six attributes; a missing, empty or unreadable "qxl_password" gives
  // the empty password. True.
  virtual bool ReadXml(const tinyxml2::XMLElement* element);
  virtual ~CQorvQxlSettingItem() = default;

  // Copies the six values; true.
  bool Assign(const CQorvQxlSettingItem& other);

  // The address of the update request that publishes the server, in the
  // ANSI code page: the interface address + "?cmd=update" + "&username=" +
  // the user name + "&password=" + the password + "&appid=" + the
  // application id + "&port=" + the port in decimal, each value
  // URL-encoded through the HTTP client library (UrlEncodeParam; empty
  // when that library is not loaded).
  std::string GetUpdateUrl() const;
  // The same request with another command of the service ("update",
  // "test"), put in as given.
  std::string GetCommandUrl(const std::u16string& command) const;
  // The test request the manager sends to check the settings:
  // GetCommandUrl("test").
  std::string GetTestUrl() const;
};
