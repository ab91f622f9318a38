import { useEffect, useState } from "react";
import { getCurrentWindow, getVersion } from "../host";
import "./main.css";

const sections = ["Meetings", "Speakers"] as const;

/** The main window's page: the frame the library views will fill. */
export function MainPage() {
  const [version, setVersion] = useState<string | null>(null);
  const [section, setSection] = useState<(typeof sections)[number]>("Meetings");

  useEffect(() => {
    const window = getCurrentWindow();
    void window.show().then(() => window.setFocus());
    getVersion().then(setVersion, () => setVersion(null));
  }, []);

  return (
    <div className="app-shell">
      <nav className="sidebar" aria-label="Library">
        <div className="sidebar-title">Tolvek</div>
        {sections.map((name) => (
          <button
            key={name}
            type="button"
            className={name === section ? "sidebar-item selected" : "sidebar-item"}
            onClick={() => setSection(name)}
          >
            {name}
          </button>
        ))}
        <div className="sidebar-footer">{version ? `Version ${version}` : ""}</div>
      </nav>
      <main className="content">
        <h1>{section}</h1>
        <p className="empty">
          {section === "Meetings"
            ? "No meetings yet. Recordings you make appear here."
            : "No speakers yet. People you name in transcripts appear here."}
        </p>
      </main>
    </div>
  );
}
