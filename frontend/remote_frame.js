// Shows a prepared remote page (the answer of RemotePageLoad) inside the interface. The page
// runs foreign scripts, so it only ever gets a sandboxed frame without "allow-same-origin":
// a same-origin frame could reach window.parent.go.desktopapp.App and with it every bound
// operation. The frame loads the shell's "/remote-frame" document, which takes the page's HTML
// by postMessage and writes it over itself under a content policy of its own. The page's script reports links, new windows and GET forms by postMessage
// ({type: "quarnel-remote-link", url, download}), which reach onLink here.
(function () {
  const SANDBOX = "allow-scripts allow-forms allow-popups";

  // Replaces the container's content with a frame showing payload.html. Returns a function
  // that removes the frame and its message listener.
  function showRemotePage(container, payload, onLink) {
    const frame = document.createElement("iframe");
    frame.setAttribute("sandbox", SANDBOX);
    frame.setAttribute("referrerpolicy", "no-referrer");
    frame.dataset.remoteUrl = (payload && payload.url) || "";
    const html = (payload && payload.html) || "";
    let delivered = false;
    function onMessage(event) {
      if (event.source !== frame.contentWindow) return;
      const data = event.data;
      // The frame's own document asks for the page once it is listening.
      if (data && data.type === "quarnel-remote-frame-ready") {
        if (!delivered) frame.contentWindow.postMessage({ type: "quarnel-remote-html", html: html }, "*");
        delivered = true;
        return;
      }
      if (!data || data.type !== "quarnel-remote-link" || typeof data.url !== "string") return;
      if (typeof onLink === "function") onLink({ url: data.url, download: data.download === true });
    }
    window.addEventListener("message", onMessage);
    frame.src = "/remote-frame";
    container.replaceChildren(frame);
    return function close() {
      window.removeEventListener("message", onMessage);
      frame.remove();
    };
  }

  window.quarnelRemoteFrame = { show: showRemotePage, sandbox: SANDBOX };
})();
