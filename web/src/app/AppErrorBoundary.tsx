import { Component, type ErrorInfo, type ReactNode } from 'react';

interface State {
  failed: boolean;
}

export class AppErrorBoundary extends Component<{ children: ReactNode; onReload?: () => void }, State> {
  override state: State = { failed: false };

  static getDerivedStateFromError(): State {
    return { failed: true };
  }

  override componentDidCatch(error: unknown, info: ErrorInfo): void {
    console.error(error, info.componentStack);
  }

  override render(): ReactNode {
    if (!this.state.failed) return this.props.children;
    const reload = this.props.onReload ?? (() => window.location.reload());
    return (
      <main className="app-error-state" role="alert">
        <h1>界面遇到问题</h1>
        <p>请重新加载应用。已保存的项目和历史记录会保留。</p>
        <button type="button" className="button primary" onClick={reload}>
          重新加载
        </button>
      </main>
    );
  }
}
