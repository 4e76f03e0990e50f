// The header's add and user menus, loaded with the main layout rather than the first page.
import type { Settings } from '../lib/settings';
import { AddMenu } from './AddMenu';
import { UserMenu, type MenuUser } from './UserMenu';

export default function HeaderMenus({ user, settings, onReportIssue }: {
  user: MenuUser | null | undefined; settings: Settings | null; onReportIssue?: () => void;
}) {
  return (
    <>
      <AddMenu />
      {user && <UserMenu user={user} settings={settings} onReportIssue={onReportIssue} />}
    </>
  );
}
