// The yardstick of the start benchmark: a minimal React 19 page, a rail and
// a form under the class names the benchmark waits for, nothing else.
import { useState } from 'react';
import { createRoot } from 'react-dom/client';

function Page() {
  const [prompt, setPrompt] = useState('');
  return (
    <div className="app-shell">
      <nav>
        <button type="button" className="sidebar-item">
          生成
        </button>
      </nav>
      <main className="create-page">
        <textarea aria-label="提示词" value={prompt} onChange={(e) => setPrompt(e.target.value)} />
        <button type="button">生成</button>
      </main>
    </div>
  );
}

createRoot(document.getElementById('root')!).render(<Page />);
