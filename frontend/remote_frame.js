// Shows a prepared remote page (the answer of RemotePageLoad) inside the interface. The page
// runs foreign scripts, so it only ever gets a sandboxed frame without "allow-same-origin":
// a same-origin frame could reach window.parent.go.desktopapp.App and with it every bound
// operation. The page's script reports links, new windows and GET forms by postMessage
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
    frame.srcdoc = (payload && payload.html) || "";
    function onMessage(event) {
      if (event.source !== frame.contentWindow) return;
      const data = event.data;
      if (!data || data.type !== "quarnel-remote-link" || typeof data.url !== "string") return;
      if (typeof onLink === "function") onLink({ url: data.url, download: data.download === true });
    }
    window.addEventListener("message", onMessage);
    container.replaceChildren(frame);
    return function close() {
      window.removeEventListener("message", onMessage);
      frame.remove();
    };
  }

  window.quarnelRemoteFrame = { show: showRemotePage, sandbox: SANDBOX };
})();
