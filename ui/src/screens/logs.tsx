import { ScreenHeading } from './placeholder';

export function LogsScreen() {
  return (
    <div class="screen" data-screen="logs">
      <ScreenHeading title="diagnostics" />
    </div>
  );
}
