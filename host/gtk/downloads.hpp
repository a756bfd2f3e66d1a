#pragma once
// Downloads the page offers (a stamped PDF the destination folder refused): each lands in the
// user's download folder under a free name, never over an existing file, and the page hears
// where it landed, or why not, through one kDownloadEvent.

#include <list>
#include <memory>
#include <string>

typedef struct _WebKitWebContext WebKitWebContext;

namespace velorin {
class EventService;
}

namespace velorin::gtk {

class DownloadHandler {
  public:
    DownloadHandler(WebKitWebContext* context, EventService* events);
    ~DownloadHandler();
    DownloadHandler(const DownloadHandler&) = delete;
    DownloadHandler& operator=(const DownloadHandler&) = delete;

    struct Transfer;

  private:
    void finish(Transfer* transfer);

    WebKitWebContext* context_;
    EventService* events_;
    std::list<std::unique_ptr<Transfer>> transfers_;
};

/// The user's download folder, else ~/Downloads.
std::string download_folder();

}  // namespace velorin::gtk
