// The application that started a meeting: a known glyph or a letter at once, the real
// icon over it once the engine has sent it.
import { useEffect, useState } from "react";
import { meetingAppName } from "../recording/AutoRecording";
import { appIcons } from "./AppIconCache";
import { Icon } from "./Icon";
import "./SourceAppIcon.css";

const glyphs: Record<string, string> = {
  "us.zoom.xos": "camera",
  "us.zoom.Zoom": "camera",
  "com.apple.FaceTime": "camera",
  "com.google.Chrome": "globe",
  "com.apple.Safari": "globe",
  "org.mozilla.firefox": "globe",
  "com.microsoft.teams2": "chat",
  "com.microsoft.teams": "chat",
  "com.tinyspeck.slackmacgap": "chat",
  "com.slack.Slack": "chat",
  "com.hnc.Discord": "chat",
  "com.discordapp.Discord": "chat",
  "company.thebrowser.Browser": "globe",
  "com.brave.Browser": "globe",
  "com.webex.meetingmanager": "camera",
};

export function SourceAppIcon({ bundleId, label }: { bundleId: string | null; label?: string }) {
  const [image, setImage] = useState<string | null>(null);
  const [loaded, setLoaded] = useState(false);
  useEffect(() => {
    setImage(null);
    setLoaded(false);
    if (!bundleId) return;
    let live = true;
    void appIcons.icon(bundleId).then((url) => {
      if (live) setImage(url);
    });
    return () => {
      live = false;
    };
  }, [bundleId]);
  let shape;
  if (!bundleId) shape = <Icon name="manual" />;
  else if (glyphs[bundleId]) shape = <Icon name={glyphs[bundleId]} />;
  else {
    const name = label ?? meetingAppName(bundleId);
    shape = <span className="source-app-letter">{(Array.from(name)[0] ?? "?").toUpperCase()}</span>;
  }
  return (
    <span className="source-app-icon" aria-hidden="true">
      {!loaded ? shape : null}
      {image ? (
        <img
          src={image}
          alt=""
          width={16}
          height={16}
          hidden={!loaded}
          onLoad={() => setLoaded(true)}
          onError={() => setImage(null)}
        />
      ) : null}
    </span>
  );
}
